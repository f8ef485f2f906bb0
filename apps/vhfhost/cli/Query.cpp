// `vhfhost query STORE`: stored frames as the JSON Lines `run` prints, oldest first.

#include <sysexits.h>

#include <cstdio>

#include "apps/vhfhost/cli/Commands.h"
#include "apps/vhfhost/format/CommandJson.h"
#include "apps/vhfhost/format/FrameJson.h"
#include "apps/vhfhost/format/HexText.h"
#include "apps/vhfhost/format/TimeText.h"
#include "apps/vhfhost/run/Runtime.h"
#include "apps/vhfhost/store/Commands.h"
#include "apps/vhfhost/store/Store.h"

namespace vhfhost {
namespace {

nlohmann::ordered_json StoredCommandToJson(const StoredCommand& stored) {
    const KeptCommand& c = stored.command;
    nlohmann::ordered_json json;
    json["id"] = c.id;
    json["rtu"] = c.rtu;
    json["channel"] = c.channel;
    std::string hex;
    AppendHex(hex, c.bytes);
    json["hex"] = hex;
    json["text"] = c.text;
    json["source"] = c.source;
    std::string queued;
    AppendUtcTimeMs(queued, stored.queuedMs);
    json["queued"] = queued;
    for (const auto& [key, t] : {std::pair{"due", c.due}, std::pair{"expires", c.expires}}) {
        std::string text;
        AppendLocalTimeWithOffset(text, t);
        json[key] = text;
    }
    json["state"] = stored.state;
    json["events"] = nlohmann::ordered_json::array();
    for (const CommandOutcome& event : stored.events) {
        nlohmann::ordered_json e = OutcomeToJson(event);
        e.erase("id");
        e.erase("rtu");
        json["events"].push_back(std::move(e));
    }
    return json;
}

// One line per command: its request, its state and its events.
int QueryCommands(Output& output, const QueryOptions& options, const StoreFilter& times) {
    std::string error;
    std::unique_ptr<CommandStore> store =
        CommandStore::Open(options.store, CommandStore::Mode::ReadOnly, error);
    CommandFilter filter;
    filter.rtu = options.rtu;
    filter.state = options.state;
    filter.sinceMs = times.sinceMs;
    filter.untilMs = times.untilMs;
    std::vector<StoredCommand> commands;
    if (!store) {
        output.Note(error, Priority::Error);
        return EX_NOINPUT;
    }
    if (!store->Query(filter, commands, error)) {
        output.Note(error, Priority::Error);
        return EX_DATAERR;
    }
    for (const StoredCommand& stored : commands) {
        if (options.quiet) {
            break;
        }
        output.Line(StoredCommandToJson(stored).dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace));
    }
    return output.Broken() ? EX_IOERR : 0;
}

}  // namespace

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
    if (options.commands) {
        return QueryCommands(output, options, filter);
    }
    std::string error;
    std::unique_ptr<Store> store = Store::Open(options.store, Store::Mode::ReadOnly, error);
    if (!store) {
        output.Note(error, Priority::Error);
        return EX_NOINPUT;
    }
    std::string line;
    const auto print = [&](const FrameRecord& record) {
        if (options.quiet) {
            return;
        }
        line.clear();
        if (options.format == FrameFormat::Json) {
            AppendFrameJson(line, record);
        } else {
            line = FrameToText(record.frame);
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
