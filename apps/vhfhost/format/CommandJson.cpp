#include "apps/vhfhost/format/CommandJson.h"

#include <limits>

#include "apps/vhfhost/format/TimeText.h"

namespace vhfhost {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// An RFC 3339 time as clock seconds.
bool TimeField(const nlohmann::json& object, const char* key, std::optional<std::time_t>& out,
               std::string& error) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return true;
    }
    const std::optional<std::int64_t> ms =
        it->is_string() ? ParseRfc3339(it->get_ref<const std::string&>()) : std::nullopt;
    if (!ms) {
        error = std::string(key) + ": expected an RFC 3339 time (2026-12-25T08:00:00+08:00)";
        return false;
    }
    out = static_cast<std::time_t>(*ms / 1000);
    return true;
}

bool TextField(const nlohmann::json& object, const char* key, std::string& out,
               std::string& error) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return true;
    }
    if (!it->is_string()) {
        error = std::string(key) + ": expected a string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

}  // namespace

const char* CommandEventName(CommandEvent event) {
    switch (event) {
        case CommandEvent::Queued:
            return "queued";
        case CommandEvent::Wakeup:
            return "wakeup";
        case CommandEvent::Written:
            return "written";
        case CommandEvent::Failed:
            return "failed";
        case CommandEvent::HandedBack:
            return "handed-back";
        case CommandEvent::Expired:
            return "expired";
        case CommandEvent::Dropped:
            return "dropped";
        case CommandEvent::Refused:
            return "refused";
    }
    return "unknown";
}

bool IsFinal(CommandEvent event) {
    return event == CommandEvent::Written || event == CommandEvent::Expired ||
           event == CommandEvent::Dropped || event == CommandEvent::Refused;
}

bool ParseHexBytes(std::string_view hex, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (hex.size() % 2 != 0) {
        return false;
    }
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]);
        const int lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            bytes.clear();
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

bool CommandFromJson(const nlohmann::json& object, CommandRequest& request, bool withRtu,
                     std::string& error) {
    if (!object.is_object()) {
        error = "expected a JSON object";
        return false;
    }
    if (withRtu) {
        const auto rtu = object.find("rtu");
        if (rtu == object.end() || !rtu->is_number_integer() || rtu->get<std::int64_t>() < 0 ||
            rtu->get<std::int64_t>() > std::numeric_limits<int>::max()) {
            error = "rtu: expected an RTU number";
            return false;
        }
        request.rtu = rtu->get<int>();
    }
    std::string hex;
    if (!TextField(object, "id", request.id, error) || !TextField(object, "hex", hex, error) ||
        !TextField(object, "text", request.text, error) ||
        !TimeField(object, "due", request.due, error) ||
        !TimeField(object, "expires", request.expires, error)) {
        return false;
    }
    if (hex.empty() || !ParseHexBytes(hex, request.bytes)) {
        error = "hex: expected the command bytes as an even number of hex digits";
        return false;
    }
    return true;
}

nlohmann::ordered_json OutcomeToJson(const CommandOutcome& outcome) {
    nlohmann::ordered_json json;
    json["id"] = outcome.id;
    json["event"] = CommandEventName(outcome.event);
    json["rtu"] = outcome.rtu;
    json["channel"] = outcome.channel;
    std::string at;
    AppendLocalTimeWithOffset(at, outcome.at);
    json["at"] = at;
    if (!outcome.detail.empty()) {
        json[outcome.event == CommandEvent::Refused ? "reason" : "detail"] = outcome.detail;
    }
    return json;
}

}  // namespace vhfhost
