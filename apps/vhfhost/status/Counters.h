#pragma once
// What every channel is doing, counted as it happens. Each channel's counters are written
// by that channel's thread only, with relaxed atomics and no lock, and read by anyone
// (the status line, the metrics endpoint, the status page). Stations and recent frames
// live in fixed tables, so radio bytes naming ever new stations cannot grow memory.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/vhfhost/output/Summary.h"
#include "host/Port.h"
#include "host/Records.h"
#include "host/Rejects.h"
#include "host/protocols/Decoded.h"

namespace vhfhost {

enum class PortState : int { Closed = 0, Open = 1, Down = 2 };
const char* PortStateName(PortState state);

// The protocol and kind pairs the host's protocols decode; anything else counts as other.
struct FrameKind {
    const char* protocol;
    const char* kind;
};
inline constexpr FrameKind kFrameKinds[] = {
    {"BIN", "self-report"}, {"BIN", "wind"},  {"BIN", "hourly-history"},
    {"BIN", "raw"},         {"TEXT", "text"}, {"TEXT", "bcd"},
};
inline constexpr std::size_t kFrameKindCount = std::size(kFrameKinds);

// An RTU's radio as the command pass sees it.
// A channel's radio timings, in seconds: how long an RTU sleeps after its last exchange,
// and how long it takes to wake.
struct RadioTimes {
    int sleep;
    int active;
};

enum class WakeState : int { Unknown = -1, Asleep = 0, Waking = 1, Awake = 2 };
const char* WakeStateName(WakeState state);

inline constexpr std::size_t kStationSlots = 64;  // stations tracked per channel
// Slots are made in blocks as stations come, each block as large as those before it (one
// slot, then one, two, four, ...): most channels hear one or two stations.
inline constexpr std::size_t kStationBlocks = 7;
inline constexpr std::size_t StationBlockStart(std::size_t block) {
    return block == 0 ? 0 : std::size_t{1} << (block - 1);
}
inline constexpr std::size_t StationBlockSize(std::size_t block) {
    return block == 0 ? 1 : std::size_t{1} << (block - 1);
}
static_assert(StationBlockStart(kStationBlocks) == kStationSlots);
inline constexpr std::size_t kRecentFrames = 8;     // last frames kept per channel
inline constexpr std::size_t kMinuteBuckets = 30;   // frames per minute, the last half hour
inline constexpr std::size_t kRecentHexBytes = 64;  // frame bytes kept for display
// Room of a kept frame's protocol, kind and station, each: a longer one is listed cut.
inline constexpr std::size_t kRecentProtocolChars = 12;
inline constexpr std::size_t kRecentKindChars = 20;
inline constexpr std::size_t kRecentStationChars = 20;
// Frames of a station this close together are one report (a burst of history records).
inline constexpr std::int64_t kBurstSeconds = 10;

struct StationCounters {
    std::atomic<std::uint64_t> key{0};  // see StationKey; 0: a free slot
    std::atomic<bool> configured{false};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::int64_t> firstFrame{0};  // clock seconds; 0: never heard
    std::atomic<std::int64_t> lastFrame{0};
    std::atomic<std::int64_t> interval{0};  // the last gap between reports, bursts apart
    std::atomic<int> wake{static_cast<int>(WakeState::Unknown)};
    std::atomic<int> waiting{0};  // commands queued for it on this channel
};

// One decoded frame as the status page lists it.
struct RecentFrame {
    std::int64_t at = 0;  // clock seconds
    int channel = 0;
    std::string protocol;
    std::string kind;
    std::string station;
    std::size_t items = 0;
    std::size_t size = 0;  // bytes of the whole frame
    std::string hex;       // its first kRecentHexBytes bytes
};

class ChannelCounters {
public:
    ChannelCounters(int number, std::string name, std::string port);
    ~ChannelCounters();
    ChannelCounters(const ChannelCounters&) = delete;
    ChannelCounters& operator=(const ChannelCounters&) = delete;

    int Number() const { return m_number; }
    const std::string& Name() const { return m_name; }
    const std::string& Port() const { return m_port; }

    // --- written by the channel's thread ---
    void PortOpened(bool ok);
    void PortLost();
    void PortClosed();
    void Received(std::size_t bytes) { Add(rxBytes, bytes); }
    void Written(std::size_t bytes, bool ok);
    void Frame(const hostproto::DecodedFrame& frame, std::int64_t now);
    // A message line of the channel: wake-up streams, command outcomes and relay frames
    // are told by it.
    void Message(int a, int b, int c, const std::string& text);
    void HandedBack() { Add(commandsHandedBack, 1); }
    // After each pass: the relay frames that wait for the port (down, or refusing them).
    void ObserveRelay(const CRelayFrameList& waiting) {
        if (const int n = static_cast<int>(waiting.size()); n != relayWaiting.load(Relaxed)) {
            relayWaiting.store(n, Relaxed);
        }
    }
    // Once the channel's thread has ended: the relay frames that still waited are gone.
    void RelayEnded(std::size_t waiting) {
        Add(relayDropped, waiting);
        relayWaiting.store(0, Relaxed);
    }
    void Dropped() { Add(commandsDropped, 1); }
    // From any thread.
    void Queued() { commandsQueued.fetch_add(1, Relaxed); }
    // The station's slot, made on first sight; null when the table is full (counted).
    StationCounters* Station(std::string_view station);
    // With the command lock held: commands waiting, per station and in all, and the wake
    // state of the configured RTUs under the channel's radio timings; unknown without them.
    void ObserveQueue(const CCommandList& commands, const std::optional<RadioTimes>& times,
                      std::int64_t now);
    // Marks a configured RTU of this channel, so that it is listed before it is heard.
    void Configure(int rtu);
    // Where the channel's protocols count what they reject. Null before its channel
    // object ends: what was counted is kept, and a channel made again adds to it.
    void AttachRejects(const host::CRejectCounters* rejects);
    // The bytes each protocol rejected on this channel, in the order they first did.
    std::vector<std::pair<std::string, host::RejectCounts>> Rejects() const;

    // --- read by anyone ---
    PortState State() const { return static_cast<PortState>(m_state.load(Relaxed)); }
    std::int64_t StateSince() const { return m_stateSince.load(Relaxed); }
    // Calls `each` with every station slot made so far (a slot with key 0 is free).
    template <class Each>
    void ForEachStation(Each each) const {
        for (std::size_t block = 0; block < kStationBlocks; ++block) {
            const StationCounters* made = m_stationBlocks[block].load(std::memory_order_acquire);
            if (made == nullptr) {
                break;
            }
            for (std::size_t i = 0; i < StationBlockSize(block); ++i) {
                each(made[i]);
            }
        }
    }
    // Frames in each of the last kMinuteBuckets clock minutes up to `now`, oldest first.
    std::vector<std::uint64_t> FramesPerMinute(std::int64_t now) const;
    // Appends the frames kept, oldest first; without waiting for the channel.
    void RecentFrames(std::vector<RecentFrame>& into) const;

    std::atomic<std::uint64_t> rxBytes{0};
    std::atomic<std::uint64_t> frameBytes{0};  // of the frames decoded (test frames too)
    std::atomic<std::uint64_t> txBytes{0};
    std::atomic<std::uint64_t> writeFailures{0};
    std::atomic<std::uint64_t> portOpens{0};
    std::atomic<std::uint64_t> portOpenFailures{0};
    std::atomic<std::uint64_t> portLosses{0};
    std::array<std::atomic<std::uint64_t>, kFrameKindCount + 1> frames{};  // last: other
    std::atomic<std::int64_t> lastFrame{0};
    std::atomic<std::uint64_t> commandsQueued{0};
    std::atomic<std::uint64_t> commandsWritten{0};
    std::atomic<std::uint64_t> commandsFailed{0};
    std::atomic<std::uint64_t> commandsHandedBack{0};
    std::atomic<std::uint64_t> commandsDropped{0};  // given up after repeated failures
    std::atomic<int> commandsWaiting{0};
    std::atomic<std::uint64_t> wakeups{0};
    std::atomic<std::uint64_t> relayFrames{0};
    std::atomic<std::uint64_t> relayFailures{0};
    std::atomic<std::uint64_t> relayDropped{0};       // given up after repeated refused writes
    std::atomic<int> relayWaiting{0};                 // made and not yet written to the port
    std::atomic<std::uint64_t> stationsUntracked{0};  // frames of stations beyond the table

    static constexpr std::memory_order Relaxed = std::memory_order_relaxed;

private:
    static void Add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
        counter.store(counter.load(Relaxed) + n, Relaxed);  // one writer: no locked add
    }
    void SetState(PortState state);
    // The index of the station's slot, taken on first sight; kStationSlots when full.
    std::size_t SlotIndex(std::uint64_t key);
    StationCounters* Slot(std::uint64_t key);
    StationCounters* SlotAt(std::size_t index) const;
    void Remember(const hostproto::DecodedFrame& frame, std::int64_t now);

    const int m_number;
    const std::string m_name;
    const std::string m_port;
    std::atomic<int> m_state{static_cast<int>(PortState::Closed)};
    std::atomic<std::int64_t> m_stateSince{0};
    // Most channels hear a few stations: their slots come in blocks, made in order as
    // they fill, and read without a lock. Each points to StationBlockSize(i) slots.
    std::array<std::atomic<StationCounters*>, kStationBlocks> m_stationBlocks{};

    // Frames of a clock minute: the minute's number plus one in the high half (0: none),
    // its frames in the low half, one word, so that a reader sees the two together.
    std::array<std::atomic<std::uint64_t>, kMinuteBuckets> m_minutes{};

    // Readers and the host's main thread take it; the channel's thread never does.
    mutable std::mutex m_rejectsMutex;
    const host::CRejectCounters* m_rejects = nullptr;
    std::vector<std::pair<std::string, host::RejectCounts>> m_rejectsKept;

    // The channel only tries the lock, so a reader never holds a channel back: a frame
    // that meets a reader is counted but not kept for display.
    mutable std::mutex m_recentMutex;
    // The frames kept, oldest first, each a fixed head (KeptHead) and then its protocol,
    // kind and station cut to their room and its first bytes as they are (turned to hex
    // only when read), one after the other in one block sized to what they hold, where
    // fixed slots held room for the longest texts; made with the channel's first frame.
    struct KeptHead {
        std::int64_t at = 0;
        std::uint32_t items = 0;
        std::uint32_t size = 0;
        std::int32_t channel = 0;
        std::uint8_t protocol = 0;  // chars of each text and bytes of the head that follow
        std::uint8_t kind = 0;
        std::uint8_t station = 0;
        std::uint8_t head = 0;
    };
    static constexpr std::size_t kKeptMax = sizeof(KeptHead) + kRecentProtocolChars +
                                            kRecentKindChars + kRecentStationChars +
                                            kRecentHexBytes;

public:
    // Bytes of the block the kept frames live in: at most kRecentRoomMax.
    static constexpr std::size_t kRecentRoomMax = kRecentFrames * kKeptMax * 3 / 2;
    std::size_t RecentRoom() const {
        std::scoped_lock lock(m_recentMutex);
        return m_recentRoom;
    }

private:
    static std::size_t KeptSize(const KeptHead& head) {
        return sizeof(KeptHead) + head.protocol + head.kind + head.station + head.head;
    }
    // The block is a ring: a frame that meets its end goes on at its start.
    void RingCopyIn(std::size_t at, const void* data, std::size_t n);
    void RingCopyOut(std::size_t at, void* into, std::size_t n) const;
    std::unique_ptr<std::uint8_t[]> m_recent;
    std::uint32_t m_recentRoom = 0;
    std::uint32_t m_recentBegin = 0;  // the oldest frame's offset
    std::uint32_t m_recentUsed = 0;
    std::uint32_t m_recentCount = 0;
};

// A station's number (text stations keep their leading zeros) as one table key, and back.
std::uint64_t StationKey(std::string_view station);
std::uint64_t StationKey(int rtu);
std::string StationName(std::uint64_t key);

// The channels of one run. One thread adds channels (also while others run, as a reload
// does); any thread lists them without a lock. The list only grows: a channel added again
// under its number gets its counters back and goes on counting. Slots come in blocks
// made as they are needed, so a run of a few channels holds little and one of many
// thousands has counters for each.
class HostCounters {
public:
    static constexpr std::size_t kBlockSlots = 256;
    static constexpr std::size_t kMaxBlocks = 4096;
    static constexpr std::size_t kMaxChannels = kBlockSlots * kMaxBlocks;

    HostCounters();
    ~HostCounters();
    HostCounters(const HostCounters&) = delete;
    HostCounters& operator=(const HostCounters&) = delete;

    // The channel's counters, made on first use; null beyond kMaxChannels channels.
    ChannelCounters* Add(int number, std::string name, std::string port);
    // On the adding thread: the channel's counters, or null.
    ChannelCounters* Find(int number) const;
    // Every channel added so far, in the order they came.
    std::vector<const ChannelCounters*> Channels() const;
    // From any thread: the frames the channels decoded, per channel, protocol and kind
    // (a kind beyond kFrameKinds as "other"), and in all. The frames are counted once,
    // here, by the channel that decoded them.
    FrameCounts DecodedFrames() const;
    std::uint64_t FramesDecoded() const;
    // Real seconds since the counters were made.
    double Uptime() const;

private:
    using Block = std::array<std::atomic<ChannelCounters*>, kBlockSlots>;
    std::array<std::atomic<Block*>, kMaxBlocks> m_blocks{};
    std::atomic<std::size_t> m_count{0};
    // The adding thread's alone.
    std::vector<std::unique_ptr<ChannelCounters>> m_owned;
    std::vector<std::unique_ptr<Block>> m_ownedBlocks;
    std::unordered_map<int, ChannelCounters*> m_byNumber;
    std::int64_t m_startNs;
};

// A port that counts what passes through it into its channel's counters. The channel's
// thread is the only one that uses the port.
class CountingPort : public CPort {
public:
    CountingPort(std::unique_ptr<CPort> port, ChannelCounters& counters);
    bool Open() override;
    void Close() override;
    bool IsOpen() const override { return m_port->IsOpen(); }
    int Handle() const override { return m_port->Handle(); }
    int WaitHandle() const override { return m_port->WaitHandle(); }
    void SawWait(int revents) override { m_port->SawWait(revents); }
    bool Read(CExByteArray& into) override;
    bool Write(const std::uint8_t* data, std::size_t count) override;
    int State(std::uint32_t& errors, std::uint32_t& queued) override {
        return m_port->State(errors, queued);
    }
    std::string Describe() const override { return m_port->Describe(); }
    std::string LastError() const override { return m_port->LastError(); }
    // The port it counts for, handed to a channel made in place of its own.
    std::unique_ptr<CPort> Release() { return std::move(m_port); }

private:
    std::unique_ptr<CPort> m_port;
    ChannelCounters& m_counters;
};

// Bytes a protocol rejected on a channel, by reason (channel 0: on every channel).
struct RejectRow {
    int channel = 0;
    std::string protocol;
    hostproto::RejectCounts counts;
};
// Per channel, BIN and TEXT first, then any other protocol that rejected bytes.
std::vector<RejectRow> ReadRejects(const HostCounters& counters);

}  // namespace vhfhost
