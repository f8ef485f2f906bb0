#pragma once
// A consistent-enough picture of every channel, read from the counters without stopping
// anything, and the forms it is shown in: the status line, /status JSON and /metrics.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/vhfhost/status/Counters.h"

namespace vhfhost {

struct StationStatus {
    std::string station;
    bool configured = false;
    std::uint64_t frames = 0;
    std::int64_t lastFrame = 0;  // clock seconds; 0: never heard
    std::int64_t interval = 0;   // seconds between its reports as last seen; 0: not known
    bool late = false;           // not heard for well over its interval
    WakeState wake = WakeState::Unknown;
    int waiting = 0;
};

struct ChannelStatus {
    int number = 0;
    std::string name;
    std::string port;
    PortState state = PortState::Closed;
    std::int64_t stateSince = 0;
    std::uint64_t portOpens = 0, portOpenFailures = 0, portLosses = 0;
    std::uint64_t rxBytes = 0, frameBytes = 0, txBytes = 0, writeFailures = 0;
    std::array<std::uint64_t, kFrameKindCount + 1> frames{};
    std::uint64_t framesTotal = 0;
    std::int64_t lastFrame = 0;
    std::uint64_t commandsQueued = 0, commandsWritten = 0, commandsFailed = 0;
    std::uint64_t commandsHandedBack = 0, commandsDropped = 0;
    int commandsWaiting = 0;
    std::uint64_t wakeups = 0, relayFrames = 0, relayFailures = 0, relayDropped = 0;
    int relayWaiting = 0;
    std::uint64_t untrackedStationFrames = 0;
    std::vector<std::uint64_t> framesPerMinute;  // oldest first, the current minute last
    std::vector<StationStatus> stations;
};

struct StatusSnapshot {
    std::int64_t now = 0;  // clock seconds
    double uptime = 0;     // real seconds
    std::vector<ChannelStatus> channels;
    std::vector<RejectRow> rejects;
    std::vector<RecentFrame> recent;  // newest last
};

// How many of the last frames the snapshot keeps, over all channels.
inline constexpr std::size_t kRecentShown = 20;

StatusSnapshot TakeSnapshot(const HostCounters& counters);

// /status, and the JSON status line of one channel.
nlohmann::ordered_json StatusToJson(const StatusSnapshot& status);
nlohmann::ordered_json ChannelToJson(const ChannelStatus& channel, std::int64_t now);
nlohmann::ordered_json RejectToJson(const RejectRow& row);
// One readable line per channel, its rejections included (then a line for each count
// kept for every channel together). Rates are over the time since `previous` (none when
// it is null).
std::vector<std::string> StatusLines(const StatusSnapshot& status, const StatusSnapshot* previous);
// /metrics in the Prometheus text format.
std::string StatusToPrometheus(const StatusSnapshot& status);

}  // namespace vhfhost
