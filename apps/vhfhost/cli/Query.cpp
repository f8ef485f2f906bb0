// `vhfhost query STORE`: stored frames as the JSON Lines `run` prints, oldest first.

#include <sysexits.h>

#include <cstdio>

#include "apps/vhfhost/cli/Commands.h"
#include "apps/vhfhost/format/FrameJson.h"
#include "apps/vhfhost/format/LineProtocol.h"
#include "apps/vhfhost/run/Runtime.h"
#include "apps/vhfhost/store/Store.h"

namespace vhfhost {

int RunQuery(Output& output, const QueryOptions& options) {
    StoreFilter filter;
    filter.station = options.station;
    filter.channel = options.channel;
    filter.kind = options.kind;
    filter.limit = options.limit;
    for (const auto& [text, field, name] :
         {std::tuple{&options.since, &filter.sinceMs, "--since"},
          std::tuple{&options.until, &filter.untilMs, "--until"}}) {
        if (text->empty()) {
            continue;
        }
        *field = ParseRfc3339(*text);
        if (!*field) {
            output.Note(std::string(name) + ": \"" + *text +
                            "\" is not an RFC 3339 time (2026-12-25T08:00:00Z, "
                            "2026-12-25T16:00:00.5+08:00)",
                        Priority::Error);
            return EX_USAGE;
        }
    }
    std::string error;
    std::unique_ptr<Store> store = Store::Open(options.store, Store::Mode::ReadOnly, error);
    if (!store) {
        output.Note(error, Priority::Error);
        return EX_NOINPUT;
    }
    std::string line;
    if (options.csv && !options.quiet) {
        AppendCsvHeader(line);
        line.pop_back();  // Line ends it: "\r" here, "\n" there
        output.Line(line);
    }
    const auto print = [&](const FrameRecord& record) {
        if (options.quiet) {
            return;
        }
        line.clear();
        if (options.csv) {
            AppendCsvRows(line, record);
            if (line.empty()) {
                return;  // a frame without items has no row
            }
            line.pop_back();
        } else {
            AppendFrame(line, options.format, record.frame, record.receivedMs,
                        record.labelled ? &record.labels : nullptr);
        }
        output.Line(line);
    };
    const bool ok = store->Query(filter, print, error);
    if (!ok) {
        output.Note(error, Priority::Error);
        return EX_DATAERR;
    }
    return output.Broken() ? EX_IOERR : 0;
}

}  // namespace vhfhost
