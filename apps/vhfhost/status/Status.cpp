/*
 * Turns the live counters of the channels into plain values and prints them in three forms.
 * TakeSnapshot loads the atomics once into a StatusSnapshot; StatusToJson, StatusLines and
 * StatusToPrometheus then work from that copy and never touch the counters, so the numbers in one
 * output stay fixed while it is built. Two tables of member pointers, kCounters and kReasons, tie
 * names to fields, so copying and printing share one list. StatusLines can also take an earlier
 * snapshot, from which it works out rates.
 */
#include "apps/vhfhost/status/Status.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/status/MetricsText.h"
#include "platform/Clock.h"

namespace vhfhost {
namespace {

// Each load is whole in itself, but loads are not ordered among each other. A snapshot taken while
// a channel works may therefore mix values from slightly different moments, such as bytes already
// counted for a frame that is not.
constexpr auto kRelaxed = std::memory_order_relaxed;

// A station counts as late once silent for this many times its interval.
constexpr double kLateFactor = 1.5;

// Ties a reject reason to its field, so that the JSON, the status line and the metrics walk the
// same list in the same order.
struct Reason {
    const char* label;
    std::uint64_t hostproto::RejectCounts::*count;
};
// The labels are JSON keys, words of the status line and values of the "reason" label all at once;
// changing one changes all three outputs.
constexpr Reason kReasons[] = {
    {"no_sync", &hostproto::RejectCounts::noSync},
    {"bad_length", &hostproto::RejectCounts::badLength},
    {"bad_crc", &hostproto::RejectCounts::badCrc},
    {"bad_format", &hostproto::RejectCounts::badFormat},
};

// The channel's plain counters: where they are kept, read and exported.
struct Counter {
    const char* name;
    const char* help;
    // ReadChannel loads from source and stores into value; the metrics then read value only. A row
    // must pair the two fields that belong together, since the compiler accepts any pair of these
    // types.
    std::atomic<std::uint64_t> ChannelCounters::*source;
    std::uint64_t ChannelStatus::*value;
};
// A row here is enough to copy a counter into the snapshot and export it to Prometheus. The JSON
// and the status line name their fields by hand and need a line of their own.
constexpr Counter kCounters[] = {
    {"vazara_channel_rx_bytes_total", "Bytes received from the port.", &ChannelCounters::rxBytes,
     &ChannelStatus::rxBytes},
    {"vazara_channel_frame_bytes_total", "Bytes of the frames decoded.",
     &ChannelCounters::frameBytes, &ChannelStatus::frameBytes},
    {"vazara_channel_tx_bytes_total", "Bytes written to the port.", &ChannelCounters::txBytes,
     &ChannelStatus::txBytes},
    {"vazara_channel_write_failures_total", "Writes to the port that failed.",
     &ChannelCounters::writeFailures, &ChannelStatus::writeFailures},
    {"vazara_channel_port_opens_total", "Times the port was opened.", &ChannelCounters::portOpens,
     &ChannelStatus::portOpens},
    {"vazara_channel_port_open_failures_total", "Attempts to open the port that failed.",
     &ChannelCounters::portOpenFailures, &ChannelStatus::portOpenFailures},
    {"vazara_channel_port_losses_total", "Times the open port failed and was closed.",
     &ChannelCounters::portLosses, &ChannelStatus::portLosses},
    {"vazara_channel_commands_queued_total", "Commands queued for the channel.",
     &ChannelCounters::commandsQueued, &ChannelStatus::commandsQueued},
    {"vazara_channel_commands_written_total", "Command writes that succeeded.",
     &ChannelCounters::commandsWritten, &ChannelStatus::commandsWritten},
    {"vazara_channel_commands_failed_total", "Command writes that failed.",
     &ChannelCounters::commandsFailed, &ChannelStatus::commandsFailed},
    {"vazara_channel_commands_handed_back_total",
     "Commands handed back to the host after a failed write.", &ChannelCounters::commandsHandedBack,
     &ChannelStatus::commandsHandedBack},
    {"vazara_channel_commands_dropped_total",
     "Commands taken out of the queue after repeated failed writes.",
     &ChannelCounters::commandsDropped, &ChannelStatus::commandsDropped},
    {"vazara_channel_wakeups_total", "Wake-up streams written.", &ChannelCounters::wakeups,
     &ChannelStatus::wakeups},
    {"vazara_channel_relay_frames_total", "Relay frames written.", &ChannelCounters::relayFrames,
     &ChannelStatus::relayFrames},
    {"vazara_channel_relay_failures_total", "Relay frames whose write failed.",
     &ChannelCounters::relayFailures, &ChannelStatus::relayFailures},
    {"vazara_channel_relay_dropped_total",
     "Relay frames given up: refused again and again, or their channel ended.",
     &ChannelCounters::relayDropped, &ChannelStatus::relayDropped},
    {"vazara_channel_untracked_station_frames_total",
     "Frames of stations beyond the table of stations kept per channel.",
     &ChannelCounters::stationsUntracked, &ChannelStatus::untrackedStationFrames},
};

// Zero stands for "never" in the stored times and becomes null, not a date in 1970. Both branches
// build a JSON value because the conditional needs one common type.
nlohmann::ordered_json TimeOrNull(std::int64_t t) {
    return t == 0 ? nlohmann::ordered_json(nullptr)
                  : nlohmann::ordered_json(FormatLocalTimeWithOffset(static_cast<std::time_t>(t)));
}

// Seconds from t to now: 1000 and 1060 give 60. The result is signed, so a clock set back yields a
// negative age rather than a huge one.
nlohmann::ordered_json AgeOrNull(std::int64_t t, std::int64_t now) {
    return t == 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(now - t);
}

// The caller passes the key it has already loaded and found not to be zero, so the name cannot
// come from a second, different read of the slot.
StationStatus ReadStation(const StationCounters& slot, std::uint64_t key, std::int64_t now) {
    StationStatus s;
    s.station = StationName(key);
    s.configured = slot.configured.load(kRelaxed);
    s.frames = slot.frames.load(kRelaxed);
    s.lastFrame = slot.lastFrame.load(kRelaxed);
    s.interval = slot.interval.load(kRelaxed);
    // With an interval of 600 seconds a station is late after more than 900 seconds of silence; at
    // exactly 900 it is not. A station never heard, or one without an interval, is never late.
    s.late = s.lastFrame != 0 && s.interval > 0 &&
             static_cast<double>(now - s.lastFrame) > kLateFactor * static_cast<double>(s.interval);
    s.wake = static_cast<WakeState>(slot.wake.load(kRelaxed));
    s.waiting = slot.waiting.load(kRelaxed);
    return s;
}

// Copies one channel: the table-driven counters first, then the values that need a sum, a
// calculation or a walk over the stations.
ChannelStatus ReadChannel(const ChannelCounters& c, std::int64_t now) {
    ChannelStatus s;
    s.number = c.Number();
    s.name = c.Name();
    s.port = c.Port();
    s.state = c.State();
    s.stateSince = c.StateSince();
    for (const Counter& counter : kCounters) {
        s.*counter.value = (c.*counter.source).load(kRelaxed);
    }
    // The total is summed from the copied counts instead of being read separately, so it agrees
    // with the kinds listed beside it even while frames arrive.
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
        s.frames[i] = c.frames[i].load(kRelaxed);
        s.framesTotal += s.frames[i];
    }
    s.lastFrame = c.lastFrame.load(kRelaxed);
    s.commandsWaiting = c.commandsWaiting.load(kRelaxed);
    s.relayWaiting = c.relayWaiting.load(kRelaxed);
    s.framesPerMinute = c.FramesPerMinute(now);
    c.ForEachStation([&](const StationCounters& slot) {
        // A key of 0 marks a slot without a station. The acquire load keeps the reads of the
        // slot's other fields in ReadStation from moving ahead of the key.
        if (const std::uint64_t key = slot.key.load(std::memory_order_acquire); key != 0) {
            s.stations.push_back(ReadStation(slot, key, now));
        }
    });
    // Shorter names first, then by text, which puts numbers in numeric order: "9" comes before
    // "10", where a plain text sort would reverse them.
    std::sort(s.stations.begin(), s.stations.end(),
              [](const StationStatus& a, const StationStatus& b) {
                  return a.station.size() != b.station.size() ? a.station.size() < b.station.size()
                                                              : a.station < b.station;
              });
    return s;
}

std::string ChannelLabel(const ChannelStatus& c) {
    return Label("channel", std::to_string(c.number));
}

// The growth of a counter per second, ready to append to a line: 1500 now, 300 before and 60
// seconds give " (20 B/s)". No elapsed time gives an empty string, which avoids a division by
// zero.
std::string Rate(std::uint64_t now, std::uint64_t before, double seconds, const char* unit) {
    if (seconds <= 0) {
        return "";
    }
    char text[48];
    // Taking the smaller of the two values makes a counter that went down count as no growth; the
    // unsigned subtraction would otherwise wrap to an enormous rate.
    std::snprintf(text, sizeof text, " (%.0f %s/s)",
                  static_cast<double>(now - std::min(now, before)) / seconds, unit);
    return text;
}

// "BIN 513 (no_sync 513)": the total and the reasons that are not zero.
std::string RejectText(const RejectRow& row) {
    std::string reasons;
    for (const Reason& r : kReasons) {
        if (row.counts.*r.count != 0) {
            reasons += std::string(reasons.empty() ? "" : ", ") + r.label + " " +
                       std::to_string(row.counts.*r.count);
        }
    }
    return row.protocol + " " + std::to_string(row.counts.Total()) +
           (reasons.empty() ? "" : " (" + reasons + ")");
}

// Null both when there is no snapshot and when it lacks the channel, so callers need one test
// only. The pointer refers into the snapshot's vector and is valid only while that stays
// unchanged.
const ChannelStatus* FindChannel(const StatusSnapshot* status, int number) {
    if (status == nullptr) {
        return nullptr;
    }
    for (const ChannelStatus& c : status->channels) {
        if (c.number == number) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

// The clock is read once, and every age and lateness test uses that value, so all channels are
// judged at the same moment.
StatusSnapshot TakeSnapshot(const HostCounters& counters) {
    StatusSnapshot s;
    s.now = platform::CClock::Now();
    s.uptime = counters.Uptime();
    for (const ChannelCounters* channel : counters.Channels()) {
        s.channels.push_back(ReadChannel(*channel, s.now));
        channel->RecentFrames(s.recent);
    }
    s.rejects = ReadRejects(counters);
    // The frames were gathered channel by channel; this puts them in order of time, oldest first.
    // Being stable, the sort leaves frames with equal times in the order they were gathered.
    std::stable_sort(s.recent.begin(), s.recent.end(),
                     [](const RecentFrame& a, const RecentFrame& b) { return a.at < b.at; });
    // Drops the oldest from the front: with 5 frames more than kRecentShown, the first 5 go. The
    // size test is needed, since with fewer frames the subtraction would point before the start of
    // the vector.
    if (s.recent.size() > kRecentShown) {
        s.recent.erase(s.recent.begin(),
                       s.recent.end() - static_cast<std::ptrdiff_t>(kRecentShown));
    }
    return s;
}

// The keys come out in the order they are assigned here, because ordered_json keeps insertion
// order. Callers pass the snapshot's time as now, so the ages match the copied times.
nlohmann::ordered_json ChannelToJson(const ChannelStatus& c, std::int64_t now) {
    nlohmann::ordered_json j;
    j["channel"] = c.number;
    j["name"] = c.name;
    j["port"] = c.port;
    j["port_state"] = PortStateName(c.state);
    j["port_since"] = TimeOrNull(c.stateSince);
    j["port_opens"] = c.portOpens;
    j["port_open_failures"] = c.portOpenFailures;
    j["port_losses"] = c.portLosses;
    j["rx_bytes"] = c.rxBytes;
    j["tx_bytes"] = c.txBytes;
    j["write_failures"] = c.writeFailures;
    j["frames"] = c.framesTotal;
    j["frame_bytes"] = c.frameBytes;
    nlohmann::ordered_json kinds = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        // Kinds without frames are left out of the JSON; the metrics list them all.
        if (c.frames[i] != 0) {
            // The slot at kFrameKindCount is reported as "other" without reading kFrameKinds,
            // whose entries describe the slots before it.
            const bool other = i == kFrameKindCount;
            // Every inner pair begins with a string, which makes the library build an object from
            // the list and not an array of arrays.
            kinds.push_back({{"protocol", other ? "other" : kFrameKinds[i].protocol},
                             {"kind", other ? "other" : kFrameKinds[i].kind},
                             {"frames", c.frames[i]}});
        }
    }
    j["frames_by_kind"] = std::move(kinds);
    j["last_frame"] = TimeOrNull(c.lastFrame);
    j["last_frame_age_seconds"] = AgeOrNull(c.lastFrame, now);
    j["commands"] = {{"queued", c.commandsQueued},   {"written", c.commandsWritten},
                     {"failed", c.commandsFailed},   {"handed_back", c.commandsHandedBack},
                     {"dropped", c.commandsDropped}, {"waiting", c.commandsWaiting}};
    j["wakeups"] = c.wakeups;
    j["relay_frames"] = c.relayFrames;
    j["relay_failures"] = c.relayFailures;
    j["relay_dropped"] = c.relayDropped;
    j["relay_waiting"] = c.relayWaiting;
    j["frames_per_minute"] = c.framesPerMinute;
    nlohmann::ordered_json stations = nlohmann::ordered_json::array();
    for (const StationStatus& s : c.stations) {
        nlohmann::ordered_json st;
        st["station"] = s.station;
        // Only a station whose text yields a number can be looked up. Without a number or an
        // installed name the key "name" is absent, not null.
        if (const auto number = StationNumber(s.station)) {
            if (std::string name = InstalledStationName(*number); !name.empty()) {
                st["name"] = std::move(name);  // the RTU's configured name
            }
        }
        st["configured"] = s.configured;
        st["frames"] = s.frames;
        st["last_frame"] = TimeOrNull(s.lastFrame);
        st["last_frame_age_seconds"] = AgeOrNull(s.lastFrame, now);
        // An interval of 0 means that none is known, hence null; such a station also never shows
        // as late.
        st["interval_seconds"] =
            s.interval == 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.interval);
        st["late"] = s.late;
        st["wake"] = s.wake == WakeState::Unknown ? nlohmann::ordered_json(nullptr)
                                                  : nlohmann::ordered_json(WakeStateName(s.wake));
        st["commands_waiting"] = s.waiting;
        stations.push_back(std::move(st));
    }
    j["stations"] = std::move(stations);
    j["untracked_station_frames"] = c.untrackedStationFrames;
    return j;
}

// Channel 0 is not a real channel here: it marks a row counted for all channels together and
// becomes null. Reasons with a count of zero are written too, so each row has the same keys.
nlohmann::ordered_json RejectToJson(const RejectRow& row) {
    nlohmann::ordered_json j;
    j["channel"] =
        row.channel == 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(row.channel);
    j["protocol"] = row.protocol;
    for (const Reason& r : kReasons) {
        j[r.label] = row.counts.*r.count;
    }
    j["total"] = row.counts.Total();
    return j;
}

// Channels, rejects and recent frames are each built as an array first, so an empty list appears
// as [] and not as null.
nlohmann::ordered_json StatusToJson(const StatusSnapshot& status) {
    nlohmann::ordered_json j;
    j["now"] = FormatLocalTimeWithOffset(static_cast<std::time_t>(status.now));
    j["uptime_seconds"] = status.uptime;
    nlohmann::ordered_json channels = nlohmann::ordered_json::array();
    for (const ChannelStatus& c : status.channels) {
        channels.push_back(ChannelToJson(c, status.now));
    }
    j["channels"] = std::move(channels);
    nlohmann::ordered_json rejects = nlohmann::ordered_json::array();
    for (const RejectRow& row : status.rejects) {
        rejects.push_back(RejectToJson(row));
    }
    j["rejected_bytes"] = std::move(rejects);
    nlohmann::ordered_json recent = nlohmann::ordered_json::array();
    for (const RecentFrame& f : status.recent) {
        recent.push_back({{"time", FormatLocalTimeWithOffset(static_cast<std::time_t>(f.at))},
                          {"channel", f.channel},
                          {"protocol", f.protocol},
                          {"kind", f.kind},
                          {"station", f.station},
                          {"items", f.items},
                          {"bytes", f.size},
                          {"hex", f.hex}});
    }
    j["recent_frames"] = std::move(recent);
    return j;
}

// Gives one line for each channel, then one for each reject row that belongs to no single channel.
// Without a previous snapshot the totals stand alone, with no rates.
std::vector<std::string> StatusLines(const StatusSnapshot& status, const StatusSnapshot* previous) {
    std::vector<std::string> lines;
    // The elapsed time is the difference of the two uptimes. It stays 0 without a previous
    // snapshot, and Rate then adds nothing.
    const double seconds = previous != nullptr ? status.uptime - previous->uptime : 0;
    for (const ChannelStatus& c : status.channels) {
        // Null also for a channel the earlier snapshot did not hold; the rates below are then left
        // out for this channel alone.
        const ChannelStatus* before = FindChannel(previous, c.number);
        std::string line = "ch " + std::to_string(c.number) + " " + c.name + " " + c.port + " " +
                           PortStateName(c.state);
        // The sum tests both counters at once, so a port that never failed keeps its line short.
        if (c.portLosses + c.portOpenFailures != 0) {
            line += " (lost " + std::to_string(c.portLosses) + ", failed opens " +
                    std::to_string(c.portOpenFailures) + ")";
        }
        line += " | rx " + std::to_string(c.rxBytes) + " B" +
                (before ? Rate(c.rxBytes, before->rxBytes, seconds, "B") : "");
        line += " | frames " + std::to_string(c.framesTotal);
        std::string kinds;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            if (c.frames[i] != 0) {
                kinds += std::string(kinds.empty() ? "" : ", ") +
                         (i == kFrameKindCount ? "other" : kFrameKinds[i].kind) + " " +
                         std::to_string(c.frames[i]);
            }
        }
        line += kinds.empty() ? "" : " (" + kinds + ")";
        line += ", " + std::to_string(c.frameBytes) + " B" +
                (before ? Rate(c.frameBytes, before->frameBytes, seconds, "B") : "");
        line += " | commands queued " + std::to_string(c.commandsQueued) + ", written " +
                std::to_string(c.commandsWritten) + ", failed " + std::to_string(c.commandsFailed) +
                ", waiting " + std::to_string(c.commandsWaiting) + " | wake-ups " +
                std::to_string(c.wakeups);
        // The waiting count is tested as well, because a relay frame can be waiting while none has
        // yet been written, failed or dropped.
        if (c.relayFrames + c.relayFailures + c.relayDropped != 0 || c.relayWaiting != 0) {
            line += " | relay " + std::to_string(c.relayFrames) + " (failed " +
                    std::to_string(c.relayFailures) + ", dropped " +
                    std::to_string(c.relayDropped) + ", waiting " + std::to_string(c.relayWaiting) +
                    ")";
        }
        std::size_t late = 0;
        for (const StationStatus& s : c.stations) {
            late += s.late ? 1 : 0;
        }
        line += " | stations " + std::to_string(c.stations.size());
        line += late != 0 ? " (" + std::to_string(late) + " late)" : "";
        line += " | rejected";
        // Only the rows of this channel; those with channel 0 follow after all the channels, so
        // they are not repeated on every line.
        for (const RejectRow& row : status.rejects) {
            if (row.channel == c.number) {
                line += " " + RejectText(row);
            }
        }
        lines.push_back(std::move(line));
    }
    for (const RejectRow& row : status.rejects) {
        if (row.channel == 0) {
            lines.push_back("rejected on every channel: " + RejectText(row));
        }
    }
    return lines;
}

// The text format wants all samples of a family together under its heading. That is why each
// family loops over the channels again instead of one loop writing everything for a channel.
std::string StatusToPrometheus(const StatusSnapshot& status) {
    Metrics m;
    m.Family("vazara_uptime_seconds", "gauge", "Seconds since the program started.");
    m.Sample("", status.uptime);

    m.Family("vazara_channel_info", "gauge", "A configured channel, with its name and port.");
    for (const ChannelStatus& c : status.channels) {
        // The value is a constant 1 and the labels carry the information, so other series need
        // only the channel number and can be joined to this one for name and port. A plain 1 would
        // not compile, being equally close to both Sample overloads.
        m.Sample(ChannelLabel(c) + "," + Label("name", c.name) + "," + Label("port", c.port),
                 std::uint64_t{1});
    }
    m.Family("vazara_channel_port_up", "gauge", "1 while the channel's port is open.");
    for (const ChannelStatus& c : status.channels) {
        m.Sample(ChannelLabel(c), std::uint64_t{c.state == PortState::Open ? 1u : 0u});
    }
    m.Family("vazara_channel_port_state_change_timestamp_seconds", "gauge",
             "When the port last opened, closed or was lost (clock seconds).");
    for (const ChannelStatus& c : status.channels) {
        // The cast selects the double overload; whole seconds stay exact in a double up to 2^53.
        m.Sample(ChannelLabel(c), static_cast<double>(c.stateSince));
    }

    for (const Counter& counter : kCounters) {
        m.Family(counter.name, "counter", counter.help);
        for (const ChannelStatus& c : status.channels) {
            m.Sample(ChannelLabel(c), c.*counter.value);
        }
    }

    m.Family("vazara_channel_frames_total", "counter", "Frames decoded, by protocol and kind.");
    for (const ChannelStatus& c : status.channels) {
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const bool other = i == kFrameKindCount;
            // Kinds with no frames are written as 0, so their series exist before the first frame
            // and an increase from 0 to 1 can be seen.
            m.Sample(ChannelLabel(c) + "," +
                         Label("protocol", other ? "other" : kFrameKinds[i].protocol) + "," +
                         Label("kind", other ? "other" : kFrameKinds[i].kind),
                     c.frames[i]);
        }
    }
    m.Family("vazara_channel_last_frame_timestamp_seconds", "gauge",
             "When the channel last decoded a frame (clock seconds; 0: never).");
    for (const ChannelStatus& c : status.channels) {
        m.Sample(ChannelLabel(c), static_cast<double>(c.lastFrame));
    }
    m.Family("vazara_channel_commands_waiting", "gauge", "Commands in the channel's queue.");
    for (const ChannelStatus& c : status.channels) {
        m.Sample(ChannelLabel(c), static_cast<double>(c.commandsWaiting));
    }
    m.Family("vazara_channel_relay_waiting", "gauge",
             "Relay frames made and waiting for the port to take them.");
    for (const ChannelStatus& c : status.channels) {
        m.Sample(ChannelLabel(c), static_cast<double>(c.relayWaiting));
    }

    // Rows of one channel, and rows the protocols counted for every channel together.
    for (const bool perChannel : {true, false}) {
        // Set once the heading is out. A pass that finds no rows writes no heading, and one that
        // finds several writes it a single time.
        bool any = false;
        for (const RejectRow& row : status.rejects) {
            // A row with channel 3 passes in the first round only, a row with channel 0 in the
            // second only, so each row lands in exactly one family.
            if ((row.channel != 0) != perChannel) {
                continue;
            }
            if (!any) {
                m.Family(perChannel ? "vazara_channel_rejected_bytes_total"
                                    : "vazara_rejected_bytes_total",
                         "counter",
                         perChannel ? "Bytes the host's protocols rejected, by reason."
                                    : "Bytes the host's protocols rejected on all channels, by "
                                      "reason.");
                any = true;
            }
            // The comma belongs to the channel label, so that leaving the label out also leaves
            // out the comma.
            const std::string channel =
                perChannel ? Label("channel", std::to_string(row.channel)) + "," : "";
            for (const Reason& r : kReasons) {
                m.Sample(channel + Label("protocol", row.protocol) + "," + Label("reason", r.label),
                         row.counts.*r.count);
            }
        }
    }

    // Channel and station together identify a series; a station heard on two channels gets one for
    // each, where the station label alone would give duplicates.
    const auto stationLabels = [](const ChannelStatus& c, const StationStatus& s) {
        return ChannelLabel(c) + "," + Label("station", s.station);
    };
    m.Family("vazara_station_frames_total", "counter", "Frames decoded from the station.");
    for (const ChannelStatus& c : status.channels) {
        for (const StationStatus& s : c.stations) {
            m.Sample(stationLabels(c, s), s.frames);
        }
    }
    m.Family("vazara_station_last_frame_timestamp_seconds", "gauge",
             "When the station was last heard (clock seconds; 0: never).");
    for (const ChannelStatus& c : status.channels) {
        for (const StationStatus& s : c.stations) {
            m.Sample(stationLabels(c, s), static_cast<double>(s.lastFrame));
        }
    }
    m.Family("vazara_station_commands_waiting", "gauge", "Commands queued for the station.");
    for (const ChannelStatus& c : status.channels) {
        for (const StationStatus& s : c.stations) {
            m.Sample(stationLabels(c, s), static_cast<double>(s.waiting));
        }
    }
    m.Family("vazara_station_wake_state", "gauge",
             "1 for the wake state a configured RTU is in: asleep, waking or awake.");
    for (const ChannelStatus& c : status.channels) {
        for (const StationStatus& s : c.stations) {
            // A station whose wake state is unknown gets no series at all, which keeps it apart
            // from one that is asleep.
            if (s.wake == WakeState::Unknown) {
                continue;
            }
            // One series for each state, with 1 on the current one: an awake station gives asleep
            // 0, waking 0, awake 1. Writing the zeros too makes the old state fall back to 0 when
            // the station changes.
            for (WakeState w : {WakeState::Asleep, WakeState::Waking, WakeState::Awake}) {
                m.Sample(stationLabels(c, s) + "," + Label("state", WakeStateName(w)),
                         std::uint64_t{s.wake == w ? 1u : 0u});
            }
        }
    }
    return m.Take();
}

}  // namespace vhfhost
