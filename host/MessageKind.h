#pragma once
// What a channel's message line is about, told by the three integers it carries
// (ReportMsg): the host's own port line (0, channel, 1), what went over the radio
// (1, 0, 2), a command's outcome (2, RTU, 2) and a relay frame's description (2, 0, 0).
// Decoded here once for every reader: the log lines, the counters, the priorities. The
// mark of a failed write is here too, for the module that writes it and the host that
// looks for it.

#include <string_view>

namespace host {

// "...失败!" (failed) in GBK, appended to both lines that report a failed write.
inline constexpr const char* kFailedWriteSuffix = "...\xCA\xA7\xB0\xDC!";
// What ends the description of a relay frame given up after refused writes, before the
// failed mark: the counters tell a dropped frame from a failed write by it.
inline constexpr std::string_view kDroppedRelayMark = " refused writes)";

constexpr bool IsDroppedRelay(std::string_view text) {
    const std::string_view failed = kFailedWriteSuffix;
    return text.ends_with(failed) &&
           text.substr(0, text.size() - failed.size()).ends_with(kDroppedRelayMark);
}

enum class MessageKind { Port, Radio, Command, Relay, Other };

constexpr MessageKind KindOfMessage(int a, int b, int c) {
    if (a == 0 && c == 1) {
        return MessageKind::Port;
    }
    if (a == 1 && b == 0 && c == 2) {
        return MessageKind::Radio;
    }
    if (a == 2 && c == 2) {
        return MessageKind::Command;
    }
    if (a == 2 && b == 0 && c == 0) {
        return MessageKind::Relay;
    }
    return MessageKind::Other;
}

// The kind in a word, for log lines.
constexpr std::string_view MessageKindName(MessageKind kind) {
    switch (kind) {
        case MessageKind::Port:
            return "port";
        case MessageKind::Radio:
            return "radio";
        case MessageKind::Command:
            return "command";
        case MessageKind::Relay:
            return "relay";
        case MessageKind::Other:
            break;
    }
    return "other";
}

}  // namespace host
