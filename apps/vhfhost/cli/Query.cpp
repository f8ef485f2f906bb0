// `vhfhost query STORE`: stored frames as the JSON Lines `run` prints, oldest first.

#include <sysexits.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>

#include "apps/vhfhost/broker/Forwarder.h"
#include "apps/vhfhost/cli/Commands.h"
#include "apps/vhfhost/format/CommandJson.h"
#include "apps/vhfhost/format/FrameJson.h"
#include "apps/vhfhost/format/HexText.h"
#include "apps/vhfhost/format/LineProtocol.h"
#include "apps/vhfhost/format/TimeText.h"
#include "apps/vhfhost/run/Runtime.h"
#include "apps/vhfhost/status/Counters.h"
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

using SystemClock = std::chrono::system_clock;

// Milliseconds since the epoch for a query bound: an RFC 3339 time, a local date
// (YYYY-MM-DD, from its midnight), or a span back from now (-90s, -15m, -1h, -7d, -2w).
std::optional<std::int64_t> QueryTime(const std::string& text, std::int64_t nowMs) {
    if (std::optional<std::int64_t> at = ParseRfc3339(text)) {
        return at;
    }
    if (text.size() >= 3 && text.front() == '-') {
        static constexpr struct {
            char unit;
            std::int64_t ms;
        } kUnits[] = {
            {'s', 1000}, {'m', 60000}, {'h', 3600000}, {'d', 86400000}, {'w', 7 * 86400000LL}};
        std::int64_t count = 0;
        const char* first = text.data() + 1;
        const char* last = text.data() + text.size() - 1;
        const auto [end, ec] = std::from_chars(first, last, count);
        for (const auto& u : kUnits) {
            // Bounded so the product stays in range: a hundred years at most.
            if (ec == std::errc() && end == last && *last == u.unit && count >= 0 &&
                count <= 100LL * 366 * 86400000 / u.ms) {
                return nowMs - count * u.ms;
            }
        }
        return std::nullopt;
    }
    std::tm day{};
    char rest = 0;
    if (text.size() == 10 && std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &day.tm_year, &day.tm_mon,
                                         &day.tm_mday, &rest) == 3) {
        const int month = day.tm_mon;
        const int mday = day.tm_mday;
        day.tm_year -= 1900;
        day.tm_mon -= 1;
        day.tm_isdst = -1;
        const std::time_t t = std::mktime(&day);
        // mktime moves an impossible date (02-30) on: it is not taken.
        if (t != static_cast<std::time_t>(-1) && day.tm_mon == month - 1 && day.tm_mday == mday) {
            return static_cast<std::int64_t>(t) * 1000;
        }
    }
    return std::nullopt;
}

}  // namespace

int RunQuery(Output& output, const QueryOptions& options) {
    StoreFilter filter;
    filter.station = options.station;
    filter.channel = options.channel;
    filter.kind = options.kind;
    filter.protocol = options.protocol;
    filter.limit = options.limit;
    const std::int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock::now().time_since_epoch())
            .count();
    for (const auto& [text, field, name] :
         {std::tuple{&options.since, &filter.sinceMs, "--since"},
          std::tuple{&options.until, &filter.untilMs, "--until"}}) {
        if (text->empty()) {
            continue;
        }
        *field = QueryTime(*text, nowMs);
        if (!*field) {
            output.Note(std::string(name) + ": \"" + *text +
                            "\" is not a time (RFC 3339 as 2026-12-25T08:00:00Z or "
                            "2026-12-25T16:00:00.5+08:00, a date as 2026-12-25, or a span back "
                            "from now as -90s, -15m, -1h, -7d, -2w)",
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
    // A kind no protocol decodes and no stored frame has is a typing mistake, not an
    // empty answer.
    if (options.kind) {
        std::set<std::string> kinds;
        for (const FrameKind& k : kFrameKinds) {
            kinds.insert(k.kind);
        }
        for (const auto& [station, kind, n] : store->CountByStationKind(0)) {
            kinds.insert(kind);
        }
        if (kinds.count(*options.kind) == 0) {
            std::string known;
            for (const std::string& k : kinds) {
                known += (known.empty() ? "" : ", ") + k;
            }
            output.Note("--kind: \"" + *options.kind + "\" is not a kind of frame (" + known + ")",
                        Priority::Error);
            return EX_USAGE;
        }
    }
    // The same for a protocol: one the host decodes, or one a stored frame has.
    if (options.protocol) {
        std::set<std::string> protocols;
        for (const FrameKind& k : kFrameKinds) {
            protocols.insert(k.protocol);
        }
        StoreFilter any;
        any.protocol = options.protocol;
        any.limit = 1;
        bool stored = false;
        if (protocols.count(*options.protocol) == 0 &&
            (!store->Query(
                 any, [&](const FrameRecord&) { stored = true; }, error) ||
             !stored)) {
            std::string known;
            for (const std::string& p : protocols) {
                known += (known.empty() ? "" : ", ") + p;
            }
            output.Note("--protocol: \"" + *options.protocol +
                            "\" is not a protocol of the host or of a stored frame (" + known + ")",
                        Priority::Error);
            return EX_USAGE;
        }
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
        } else if (options.format == FrameFormat::Json) {
            line = FramePayload(record);  // with the store id, as the broker has it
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
