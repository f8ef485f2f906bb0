// The host program's counters: what a channel's port, messages, frames and queue leave in
// them, that stations and recent frames stay in fixed tables, the forms they are shown
// in, and the endpoint's address rule.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>

#include "apps/vhfhost/status/Counters.h"
#include "apps/vhfhost/status/Health.h"
#include "apps/vhfhost/status/Http.h"
#include "apps/vhfhost/status/Status.h"
#include "host/HostSide.h"
#include "host/MemoryPort.h"
#include "host/Records.h"
#include "platform/Clock.h"
#include "vhf/Messages.h"

namespace {

using namespace vhfhost;
using ::testing::HasSubstr;

// A multiple of 60, so offsets from it fall into predictable minutes: kNoon + 300 and kNoon + 302
// are both in the fifth minute after it.
constexpr std::time_t kNoon = 1247803200;  // 2009-07-17 04:00:00 UTC

// Pins the program's clock so that times and wake states can be checked to the second. The clock
// and the RTU states are reached without an object and so outlive a test, which is why TearDown
// puts both back. The suites below are aliases of this class, so they share its set-up under names
// of their own.
class ClockAt : public ::testing::Test {
protected:
    void SetUp() override { platform::CClock::Set(kNoon); }
    void TearDown() override {
        // Without this the pinned time would carry over into tests that use no fixture, such as
        // the ones on relays and rejects.
        platform::CClock::UseSystemTime();
        host::ClearRTUStates();
    }
};

// Builds a decoded frame whose contents can be worked out by hand. Its channel stays 1 even where
// a test hands it to the counters of channel 2 or 3; those tests expect the count under the number
// the counters were added with.
hostproto::DecodedFrame MakeFrame(const char* protocol, const char* kind, std::string station,
                                  std::size_t bytes = 40) {
    hostproto::DecodedFrame f;
    f.channel = 1;
    f.protocol = protocol;
    f.kind = kind;
    f.station = std::move(station);
    f.bytes.resize(bytes);
    // The byte at index i has the value i, wrapping to 0 after 255, so the hex text of a kept
    // frame can be derived from positions alone.
    std::iota(f.bytes.begin(), f.bytes.end(), std::uint8_t{0});
    return f;
}

using PortCounters = ClockAt;

// Drives a counting wrapper around a memory port through a failed open, an open, reads, writes and
// a loss, and compares the totals at the end. The clock is moved between steps so that StateSince
// tells which step last changed the state.
TEST_F(PortCounters, CountBytesOpensLossesAndWhenTheStateChanged) {
    ChannelCounters c(1, "NORTH", "memory");
    auto memory = std::make_unique<host::CMemoryPort>();
    // The wrapper takes over the memory port on the next line, so this reference is the way left
    // to steer it. It holds as long as the wrapper keeps the port.
    host::CMemoryPort& raw = *memory;
    CountingPort port(std::move(memory), c);
    EXPECT_EQ(c.State(), PortState::Closed);

    // A refused open leaves the port Down, not Closed, and goes into portOpenFailures; portOpens
    // still ends at 1, for the later open that succeeds.
    raw.SetOpenFails(true);
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(c.State(), PortState::Down);
    raw.SetOpenFails(false);
    platform::CClock::Set(kNoon + 5);
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(c.State(), PortState::Open);
    EXPECT_EQ(c.StateSince(), kNoon + 5);

    // Two reads of 3 and 2 bytes: rxBytes has to end at 5, so it counts bytes, not reads.
    raw.QueueRead({1, 2, 3});
    raw.QueueRead({4, 5});
    CExByteArray into;
    ASSERT_TRUE(port.Read(into));
    ASSERT_TRUE(port.Read(into));
    const std::uint8_t command[] = {0x7E, 0x7E, 0x01};
    ASSERT_TRUE(port.Write(command, sizeof command));
    // Makes the next write fail. Its 3 bytes must not be added, so txBytes stays at 3 from the
    // first write while writeFailures becomes 1.
    raw.FailWrites(1);
    EXPECT_FALSE(port.Write(command, sizeof command));

    // A failed read is a loss; closing the lost port leaves it down, not closed.
    platform::CClock::Set(kNoon + 9);
    raw.SetReadFails(true);
    EXPECT_FALSE(port.Read(into));
    // The channel code closes a port after losing it as well. That close must change neither the
    // state nor its time, or the moment of the loss, kNoon + 9, would be gone from the status.
    port.Close();
    EXPECT_EQ(c.State(), PortState::Down);
    EXPECT_EQ(c.StateSince(), kNoon + 9);

    EXPECT_EQ(c.rxBytes.load(), 5u);
    EXPECT_EQ(c.txBytes.load(), 3u);
    EXPECT_EQ(c.writeFailures.load(), 1u);
    EXPECT_EQ(c.portOpens.load(), 1u);
    EXPECT_EQ(c.portOpenFailures.load(), 1u);
    EXPECT_EQ(c.portLosses.load(), 1u);
}

// The counters are fed from message lines: the three numbers and the wording together decide which
// counter goes up. A change to the wording of those messages therefore has to keep this table
// true.
TEST(MessageCounters, TellWakeupsCommandOutcomesAndRelayFrames) {
    const std::string failed = std::string("x") + vhf::kFailedSuffix;
    struct Case {
        int a, b, c;
        std::string text;
        std::atomic<std::uint64_t> ChannelCounters::*counter;  // null: counts nothing
    };
    // The numbers matter as much as the text: the same failed text is a failed command with 2, 7,
    // 2 and a failed relay with 2, 0, 0. The row ending in "refused writes)" has a tail like a
    // drop notice but still counts as a relayed frame, so a loose match on the ending is not
    // enough.
    const Case cases[] = {
        {1, 0, 2, "send wakeup stream", &ChannelCounters::wakeups},
        {2, 7, 2, "set clock", &ChannelCounters::commandsWritten},
        {2, 7, 2, failed, &ChannelCounters::commandsFailed},
        {2, 0, 0, "relay 12", &ChannelCounters::relayFrames},
        {2, 0, 0, failed, &ChannelCounters::relayFailures},
        {2, 0, 0, vhf::DroppedRelayText("relay 12", 5), &ChannelCounters::relayDropped},
        {2, 0, 0, "relay of 3 refused writes)", &ChannelCounters::relayFrames},
        {1, 0, 2, "7E 7E 01", nullptr},  // the command's bytes, told by its outcome line
        {0, 1, 1, "memory lost", nullptr},
    };
    const std::atomic<std::uint64_t> ChannelCounters::*all[] = {
        &ChannelCounters::wakeups,        &ChannelCounters::commandsWritten,
        &ChannelCounters::commandsFailed, &ChannelCounters::relayFrames,
        &ChannelCounters::relayFailures,  &ChannelCounters::relayDropped};
    for (const Case& k : cases) {
        // Fresh counters for each row, so the expected values are 0 or 1 and no row depends on the
        // ones before it.
        ChannelCounters c(1, "A", "memory");
        c.Message(k.a, k.b, k.c, k.text);
        // All six counters are looked at, not just the expected one, so a message counted twice
        // under different headings fails. A null entry equals none of them, which makes the
        // expected value 0 throughout.
        for (auto counter : all) {
            EXPECT_EQ((c.*counter).load(), counter == k.counter ? 1u : 0u)
                << k.a << "," << k.b << "," << k.c << " " << k.text;
        }
    }
}

// Follows one channel's relay figures from the counters through a snapshot into the three forms
// they are shown in. Waiting is a level taken from the list, dropped is a running total.
TEST(RelayCounters, FramesWaitingAndDroppedAreInTheMetricsTheStatusAndItsLine) {
    HostCounters host;
    ChannelCounters& c = *host.Add(2, "REPEATER", "/dev/ttyS1");
    CRelayFrameList waiting;
    waiting.push_back(std::make_unique<RelayFrame>());
    waiting.push_back(std::make_unique<RelayFrame>());
    c.ObserveRelay(waiting);
    // One drop message adds 1 to the dropped total; the 5 in its text is not added. It does not
    // count as a relayed frame either, hence "relay 0" beside "dropped 1" in the status line.
    c.Message(2, 0, 0, vhf::DroppedRelayText("relay 12", 5));

    const StatusSnapshot s = TakeSnapshot(host);
    const std::string metrics = StatusToPrometheus(s);
    EXPECT_THAT(metrics, HasSubstr("# TYPE vazara_channel_relay_waiting gauge\n"
                                   "vazara_channel_relay_waiting{channel=\"2\"} 2\n"));
    EXPECT_THAT(metrics, HasSubstr("vazara_channel_relay_dropped_total{channel=\"2\"} 1\n"));
    const nlohmann::ordered_json j = StatusToJson(s);
    EXPECT_EQ(j["channels"][0]["relay_waiting"], 2);
    EXPECT_EQ(j["channels"][0]["relay_dropped"], 1);
    EXPECT_THAT(StatusLines(s, nullptr).at(0),
                HasSubstr(" | relay 0 (failed 0, dropped 1, waiting 2) | "));

    waiting.clear();
    c.ObserveRelay(waiting);
    // Needs a new snapshot, since the earlier one holds the figures of its own moment. The empty
    // list has to bring the level from 2 back to 0.
    EXPECT_EQ(TakeSnapshot(host).channels[0].relayWaiting, 0);
}

// Each command outcome becomes a sample of one metric, told apart by its event label.
TEST(CommandMetrics, EveryOutcomeEventOfEveryRtuIsASample) {
    vhfhost::RtuCommandCounts weir;
    weir.channel = 1;
    weir.rtu = 7;
    weir.queued = 3;
    weir.written = 2;
    weir.refused = 1;
    vhfhost::Metrics m;
    vhfhost::CommandsToPrometheus(m, {weir});
    const std::string text = m.Take();
    EXPECT_THAT(text, ::testing::HasSubstr("# TYPE vazara_commands_total counter\n"));
    EXPECT_THAT(text, ::testing::HasSubstr(
                          "vazara_commands_total{channel=\"1\",rtu=\"7\",event=\"queued\"} 3\n"));
    EXPECT_THAT(text, ::testing::HasSubstr(
                          "vazara_commands_total{channel=\"1\",rtu=\"7\",event=\"written\"} 2\n"));
    // Nothing set the expired count, yet its sample is written with 0, so a reader of the metrics
    // sees the series before the first such event.
    EXPECT_THAT(text, ::testing::HasSubstr(
                          "vazara_commands_total{channel=\"1\",rtu=\"7\",event=\"expired\"} 0\n"));
}

// A station number is packed into an integer key, with 0 reserved for text that is no station
// number. The key has to carry the leading zeros too, or the name could not be got back from it.
TEST(StationKeys, KeepLeadingZerosAndRefuseWhatIsNoNumber) {
    struct Case {
        const char* station;
        bool valid;
    };
    // Station "0" is valid, so its key must differ from the reserved 0. The 19-digit number is
    // refused for its length although it consists of digits.
    for (const Case& k : {Case{"1", true}, Case{"60066765", true}, Case{"00012345", true},
                          Case{"0", true}, Case{"", false}, Case{"12a", false}, Case{"-3", false},
                          Case{"1234567890123456789", false}}) {
        const std::uint64_t key = StationKey(k.station);
        EXPECT_EQ(key != 0, k.valid) << k.station;
        if (k.valid) {
            EXPECT_EQ(StationName(key), k.station);
        }
    }
    // A key made from an integer has no leading zeros to keep, so it equals the key of the plain
    // text "12345" and differs from that of "00012345".
    EXPECT_EQ(StationKey(12345), StationKey("12345"));
    EXPECT_NE(StationKey("00012345"), StationKey("12345"));
}

using FrameCounters = ClockAt;

// Sends five frames over about five minutes and checks what they leave in the kind counts, the
// station slot, the minute buckets and the list of recent frames.
TEST_F(FrameCounters, CountKindsStationsMinutesAndKeepTheLastFrames) {
    ChannelCounters c(1, "A", "memory");
    c.Frame(MakeFrame("BIN", "self-report", "1"), kNoon);
    c.Frame(MakeFrame("BIN", "self-report", "1"), kNoon + 300);
    c.Frame(MakeFrame("BIN", "self-report", "1"), kNoon + 302);  // same report: a burst
    c.Frame(MakeFrame("TEXT", "text", "60066765", 200), kNoon + 300);
    c.Frame(MakeFrame("XYZ", "odd", "2"), kNoon + 300);

    EXPECT_EQ(c.frames[0].load(), 3u);                // BIN self-report
    EXPECT_EQ(c.frames[4].load(), 1u);                // TEXT text
    EXPECT_EQ(c.frames[kFrameKindCount].load(), 1u);  // other
    // Four frames of the default 40 bytes and one of 200 make 360; the frame of unknown kind
    // counts with its bytes too.
    EXPECT_EQ(c.frameBytes.load(), 4u * 40 + 200);

    const StationCounters* one = c.Station("1");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->frames.load(), 3u);
    EXPECT_EQ(one->lastFrame.load(), kNoon + 302);
    // Reports came at 0, 300 and 302 s. The last gap of 2 s is taken as a repeat within a burst,
    // so the interval stays 300, while the frame count and the last time still move on.
    EXPECT_EQ(one->interval.load(), 300);

    const std::vector<std::uint64_t> minutes = c.FramesPerMinute(kNoon + 302);
    ASSERT_EQ(minutes.size(), kMinuteBuckets);
    // The last bucket is the minute of the time asked for: three frames at 300 s and one at 302 s.
    // The frame at 0 s is five minutes back, which is index kMinuteBuckets - 1 - 5.
    EXPECT_EQ(minutes.back(), 4u);
    EXPECT_EQ(minutes[kMinuteBuckets - 6], 1u);  // five minutes before
    // Half an hour later the buckets of back then no longer count.
    const std::vector<std::uint64_t> later = c.FramesPerMinute(kNoon + 302 + 1800);
    EXPECT_EQ(std::accumulate(later.begin(), later.end(), std::uint64_t{0}), 0u);
    // A frame then counts from nothing in the bucket its minute shares with back then.
    c.Frame(MakeFrame("BIN", "self-report", "1"), kNoon + 302 + 1800);
    EXPECT_EQ(c.FramesPerMinute(kNoon + 302 + 1800).back(), 1u);

    std::vector<RecentFrame> recent;
    c.RecentFrames(recent);
    ASSERT_EQ(recent.size(), 6u);
    // Six frames are listed, oldest first. Cutting off the one sent half an hour later leaves the
    // original five, so XYZ is at the end and TEXT at index 3.
    recent.resize(5);
    EXPECT_EQ(recent.back().protocol, "XYZ");
    EXPECT_EQ(recent[3].size, 200u);
    // Cut for display: the first kRecentHexBytes bytes.
    std::string head;
    for (std::size_t i = 0; i < kRecentHexBytes; ++i) {
        // The high half of the byte, then the low half: byte 26 is 0x1A, so 26 >> 4 gives "1" and
        // 26 & 15 gives "A".
        head += "0123456789ABCDEF"[i >> 4];
        head += "0123456789ABCDEF"[i & 15];
    }
    EXPECT_EQ(recent[3].hex, head);
    // A 40-byte frame is shorter than the cut, so all of it is listed: 80 digits.
    EXPECT_EQ(recent[0].hex, head.substr(0, 2 * 40));
}

// The run's frame counts (the demo's summary, the totals of the status and the end) are
// the channels' own counters read together, per channel, protocol and kind.
TEST_F(FrameCounters, DecodedFramesAreTheChannelsCountsTogether) {
    // Three kinds of result are wanted here: equal frames added up, an unknown protocol and kind
    // gathered under "other", and channels kept apart. The total is 2 + 1 + 1 = 4.
    HostCounters host;
    ChannelCounters* one = host.Add(1, "A", "memory");
    ChannelCounters* two = host.Add(2, "B", "memory");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    one->Frame(MakeFrame("BIN", "wind", "1"), kNoon);
    one->Frame(MakeFrame("BIN", "wind", "1"), kNoon + 300);
    one->Frame(MakeFrame("XYZ", "odd", "2"), kNoon);
    two->Frame(MakeFrame("TEXT", "bcd", "3"), kNoon);
    EXPECT_EQ(host.DecodedFrames(),
              (FrameCounts{
                  {{1, "BIN", "wind"}, 2}, {{1, "other", "other"}, 1}, {{2, "TEXT", "bcd"}, 1}}));
    EXPECT_EQ(host.FramesDecoded(), 4u);
    // A channel added again under its number goes on counting where it was.
    host.Add(1, "A", "memory")->Frame(MakeFrame("BIN", "wind", "1"), kNoon + 600);
    // Adding channel 1 again must hand back its old counters; with new ones the total would be
    // lower than 5.
    EXPECT_EQ(host.FramesDecoded(), 5u);
}

// A kept frame's texts are held in place for display: one longer than its room is listed
// cut to it, and what was kept before it in the same place does not show through.
TEST_F(FrameCounters, KeptFramesListTheirTextsCutToTheirRoom) {
    ChannelCounters c(1, "A", "memory");
    const std::string protocol(kRecentProtocolChars + 5, 'P');
    const std::string kind(kRecentKindChars + 1, 'k');
    const std::string station(300, '7');
    // Fills every place with texts longer than their room, so that the short frame sent next lands
    // where a long one was.
    for (std::size_t i = 0; i < kRecentFrames; ++i) {
        c.Frame(MakeFrame(protocol.c_str(), kind.c_str(), station), kNoon);
    }
    c.Frame(MakeFrame("BIN", "raw", "1"), kNoon + 1);  // in the place of the oldest
    std::vector<RecentFrame> recent;
    c.RecentFrames(recent);
    ASSERT_EQ(recent.size(), kRecentFrames);
    EXPECT_EQ(recent[0].protocol, protocol.substr(0, kRecentProtocolChars));
    EXPECT_EQ(recent[0].kind, kind.substr(0, kRecentKindChars));
    EXPECT_EQ(recent[0].station, station.substr(0, kRecentStationChars));
    // Were the old text not ended or overwritten properly, the rest of the long protocol would
    // follow "BIN" here.
    EXPECT_EQ(recent.back().protocol, "BIN");
    EXPECT_EQ(recent.back().kind, "raw");
    EXPECT_EQ(recent.back().station, "1");
    EXPECT_EQ(recent.back().at, kNoon + 1);
}

// Kept frames of mixed lengths, round after round: the newest ones are listed in order
// with their own texts and bytes, in a block no larger than its bound, and short frames
// hold room for what they are, not for the longest frame.
TEST_F(FrameCounters, KeptFramesOfMixedLengthsListTheNewestInTheirRoom) {
    ChannelCounters quiet(1, "A", "memory");
    for (std::size_t i = 0; i < kRecentFrames; ++i) {
        quiet.Frame(MakeFrame("BIN", "raw", "1", 8), kNoon);
    }
    // Frames of 8 bytes with short texts have to take less than a third of the bound, which fails
    // if room is set aside for the largest frame.
    EXPECT_LT(quiet.RecentRoom(), ChannelCounters::kRecentRoomMax / 3);

    ChannelCounters c(1, "A", "memory");
    const std::string longStation(kRecentStationChars, '9');

    struct Shape {
        const char* protocol;
        const char* kind;
        std::string station;
        std::size_t bytes;
    };
    const Shape shapes[] = {{"BIN", "raw", "1", 0},
                            {"TEXT", "text", longStation, 300},
                            {"B", "k", "", 3},
                            {"BIN", "hourly-history", "12345", kRecentHexBytes},
                            {"TEXT", "bcd", "77", 1}};
    std::vector<RecentFrame> expected;
    for (std::size_t n = 0; n < 61; ++n) {
        // Steps of 3 through five shapes reach all of them, and n / 7 shifts the pattern every
        // seven frames: n = 6 gives 18 % 5 = 3, n = 7 gives 22 % 5 = 2. Long and short frames thus
        // follow each other in changing order.
        const Shape& shape = shapes[(n * 3 + n / 7) % std::size(shapes)];
        const std::int64_t at = kNoon + static_cast<std::int64_t>(n);
        c.Frame(MakeFrame(shape.protocol, shape.kind, shape.station, shape.bytes), at);
        RecentFrame& sent = expected.emplace_back();
        sent.at = at;
        sent.protocol = shape.protocol;
        sent.station = shape.station;
        sent.size = shape.bytes;
        std::vector<RecentFrame> recent;
        c.RecentFrames(recent);
        // The list grows with the frames sent until it is full, and from then on its size stays at
        // kRecentFrames.
        const std::size_t kept = std::min(expected.size(), kRecentFrames);
        ASSERT_EQ(recent.size(), kept) << n;
        for (std::size_t i = 0; i < kept; ++i) {
            // Lines the kept frames up with the end of what was sent. With one more sent than
            // kept, index 0 is compared with the second frame, the oldest one still held.
            const RecentFrame& want = expected[expected.size() - kept + i];
            const RecentFrame& got = recent[i];
            ASSERT_EQ(got.at, want.at) << n << " " << i;
            ASSERT_EQ(got.protocol, want.protocol) << n << " " << i;
            ASSERT_EQ(got.station, want.station) << n << " " << i;
            ASSERT_EQ(got.size, want.size) << n << " " << i;
            // Two digits per byte, with the cut applied: the 300-byte shape keeps 300 as its size
            // but lists only the first kRecentHexBytes bytes.
            ASSERT_EQ(got.hex.size(), 2 * std::min(want.size, kRecentHexBytes)) << n << " " << i;
            // The first two bytes are 00 and 01. Shapes with 0 or 1 byte have fewer than four
            // digits, so there is nothing to compare.
            if (want.size > 1) {
                ASSERT_EQ(got.hex.substr(0, 4), "0001") << n << " " << i;
            }
        }
        ASSERT_LE(c.RecentRoom(), ChannelCounters::kRecentRoomMax);
    }
}

// Slots are made in growing blocks, and the test counts them as stations arrive to see that memory
// follows what a channel hears.
TEST_F(FrameCounters, StationSlotsAreMadeAsStationsCome) {
    ChannelCounters c(1, "A", "memory");
    // Counts the slots made, filled or not: ForEachStation also visits the empty ones, which is
    // why three stations give 4.
    const auto made = [&c] {
        std::size_t n = 0;
        c.ForEachStation([&n](const StationCounters&) { ++n; });
        return n;
    };
    EXPECT_EQ(made(), 0u);
    c.Frame(MakeFrame("BIN", "raw", "1000"), kNoon);
    c.Frame(MakeFrame("BIN", "raw", "1000"), kNoon + 20);
    EXPECT_EQ(made(), 1u);  // a channel that hears one station holds one slot
    // Each block as large as those before it: 2 stations hold 2 slots, 3 hold 4, 5 hold 8.
    for (const auto& [stations, slots] :
         {std::pair<std::size_t, std::size_t>{2, 2}, {3, 4}, {4, 4}, {5, 8}, {33, 64}}) {
        // Starts at 1, leaving station 1000 alone. Stations sent in earlier rounds find their
        // slots again and take no new ones.
        for (std::size_t i = 1; i < stations; ++i) {
            c.Frame(MakeFrame("BIN", "raw", std::to_string(1000 + i)), kNoon);
        }
        EXPECT_EQ(made(), slots) << stations << " stations";
    }
    // Still the two frames from the beginning, so making further blocks neither moved nor reset
    // the first slot's counts.
    EXPECT_EQ(c.Station("1000")->frames.load(), 2u);
}

// A full table turns new stations away and counts their frames as untracked: 10 beyond the table,
// plus one whose station is no number, make 11.
TEST_F(FrameCounters, StationsBeyondTheTableAreCountedNotKept) {
    ChannelCounters c(1, "A", "memory");
    for (std::size_t i = 0; i < kStationSlots + 10; ++i) {
        c.Frame(MakeFrame("BIN", "raw", std::to_string(1000 + i)), kNoon);
    }
    c.Frame(MakeFrame("TEXT", "text", "not a number"), kNoon);
    std::size_t kept = 0;
    // Key 0 marks an empty slot, so just the filled ones are counted.
    c.ForEachStation([&](const StationCounters& slot) { kept += slot.key.load() != 0 ? 1 : 0; });
    EXPECT_EQ(kept, kStationSlots);
    EXPECT_EQ(c.stationsUntracked.load(), 11u);

    std::vector<RecentFrame> recent;
    c.RecentFrames(recent);
    EXPECT_EQ(recent.size(), kRecentFrames);
    // Having no slot does not keep a frame off the recent list, which holds the station as text.
    EXPECT_EQ(recent.back().station, "not a number");
}

using QueueCounters = ClockAt;

// ObserveQueue turns the command list and the shared RTU states into a waiting count and a wake
// state per station. The RTUs cover the cases: 7 never heard, 8 being woken, 9 heard a second ago,
// 12 known from its command alone.
TEST_F(QueueCounters, WaitingCommandsAndWakeStateOfConfiguredRtus) {
    ChannelCounters c(1, "A", "memory");
    c.Configure(7);
    c.Configure(8);
    c.Configure(9);
    host::AddRTUState(7);  // never heard: asleep
    CRTUState& waking = host::AddRTUState(8);
    waking.m_bWakeup = true;
    waking.m_tmLastComm = CTime(kNoon - 2);
    host::AddRTUState(9).m_tmLastComm = CTime(kNoon - 1);

    CCommandList commands;
    // Two commands for 7, one for 9 and one for 12: four in all. RTU 12 was neither configured nor
    // given a state, but still gets a slot, with its wake state Unknown.
    for (int rtu : {7, 7, 9, 12}) {
        auto command = std::make_unique<CZELCommand>();
        command->m_nRTU = rtu;
        commands.push_back(std::move(command));
    }
    c.ObserveQueue(commands, RadioTimes{15, 5}, kNoon);
    EXPECT_EQ(c.commandsWaiting.load(), 4);

    struct Want {
        const char* station;
        WakeState wake;
        int waiting;
    };
    for (const Want& w : {Want{"7", WakeState::Asleep, 2}, Want{"8", WakeState::Waking, 0},
                          Want{"9", WakeState::Awake, 1}, Want{"12", WakeState::Unknown, 1}}) {
        const StationCounters* slot = c.Station(w.station);
        ASSERT_NE(slot, nullptr) << w.station;
        EXPECT_EQ(static_cast<WakeState>(slot->wake.load()), w.wake) << w.station;
        EXPECT_EQ(slot->waiting.load(), w.waiting) << w.station;
    }
    c.ObserveQueue({}, RadioTimes{15, 5}, kNoon);
    // RTU 7 is no longer in the list, so its count must be cleared rather than left at the 2 from
    // the last pass.
    EXPECT_EQ(c.Station("7")->waiting.load(), 0);

    // A sleep time below the active time: the RTU being woken is not asleep again before
    // its wait after the stream has passed (here 6 s), as the command pass has it.
    c.ObserveQueue({}, RadioTimes{1, 5}, kNoon);
    // RTU 8 last communicated at kNoon - 2, so 2 of the 6 s have passed.
    EXPECT_EQ(static_cast<WakeState>(c.Station("8")->wake.load()), WakeState::Waking);
    c.ObserveQueue({}, RadioTimes{1, 5}, kNoon + 4);
    // Now exactly 6 s have passed, and that already counts as asleep: the limit itself belongs to
    // the sleeping side.
    EXPECT_EQ(static_cast<WakeState>(c.Station("8")->wake.load()), WakeState::Asleep);
    EXPECT_EQ(static_cast<WakeState>(c.Station("9")->wake.load()), WakeState::Asleep);

    // A channel whose module tells no timings: the wake state is not guessed.
    c.ObserveQueue({}, std::nullopt, kNoon + 4);
    EXPECT_EQ(static_cast<WakeState>(c.Station("9")->wake.load()), WakeState::Unknown);
}

// Takes one channel through the snapshot, the metrics, the JSON and the status lines. Station
// 41101 is late because it was last heard 900 s ago at an interval of 300 s; 41102 has the same
// interval but was heard just now.
TEST_F(FrameCounters, SnapshotShowsLateStationsAndMetricsEscapeLabels) {
    HostCounters host;
    // Holds both a quote and a backslash, each of which has to be escaped in a metric label. The
    // second Add below brings another name and port, and the metrics still show these first ones.
    ChannelCounters& c = *host.Add(3, "say \"hi\"\\", "tcp://127.0.0.1:4001");
    EXPECT_EQ(host.Add(3, "again", "memory"), &c);  // a channel added again counts on
    c.Frame(MakeFrame("BIN", "wind", "41101"), kNoon - 1200);
    c.Frame(MakeFrame("BIN", "wind", "41101"), kNoon - 900);  // every 300 s, 900 s ago
    c.Frame(MakeFrame("BIN", "wind", "41102"), kNoon - 300);
    c.Frame(MakeFrame("BIN", "wind", "41102"), kNoon);

    const StatusSnapshot s = TakeSnapshot(host);
    ASSERT_EQ(s.channels.size(), 1u);
    ASSERT_EQ(s.channels[0].stations.size(), 2u);
    EXPECT_TRUE(s.channels[0].stations[0].late);
    EXPECT_FALSE(s.channels[0].stations[1].late);
    EXPECT_EQ(s.recent.size(), 4u);

    // Rejections are put into a copy by hand, so their forms can be checked without any port.
    // Channel 0 stands for rejections that belong to no single channel: they get a metric without
    // a channel label and a status line of their own.
    StatusSnapshot withRejects = s;
    hostproto::RejectCounts bad;
    bad.badCrc = 5;
    withRejects.rejects = {{3, "BIN", bad}, {0, "TEXT", {}}};
    const std::string rejects = StatusToPrometheus(withRejects);
    EXPECT_THAT(rejects, HasSubstr("vazara_channel_rejected_bytes_total{channel=\"3\",protocol="
                                   "\"BIN\",reason=\"bad_crc\"} 5\n"));
    EXPECT_THAT(rejects, HasSubstr("vazara_rejected_bytes_total{protocol=\"TEXT\",reason="
                                   "\"no_sync\"} 0\n"));

    const std::string metrics = StatusToPrometheus(s);
    EXPECT_THAT(metrics, HasSubstr("vazara_channel_info{channel=\"3\",name=\"say \\\"hi\\\"\\\\\","
                                   "port=\"tcp://127.0.0.1:4001\"} 1\n"));
    EXPECT_THAT(metrics, HasSubstr("# TYPE vazara_channel_frames_total counter\n"));
    EXPECT_THAT(metrics, HasSubstr("vazara_channel_frames_total{channel=\"3\",protocol=\"BIN\","
                                   "kind=\"wind\"} 4\n"));
    EXPECT_THAT(metrics,
                HasSubstr("vazara_station_frames_total{channel=\"3\",station=\"41102\"} 2"));

    const nlohmann::ordered_json j = StatusToJson(s);
    EXPECT_EQ(j["channels"][0]["stations"][0]["late"], true);
    EXPECT_EQ(j["channels"][0]["frames_by_kind"][0]["frames"], 4);
    const std::vector<std::string> lines = StatusLines(s, nullptr);
    ASSERT_EQ(lines.size(), 1u);  // the channel, its rejections on it
    EXPECT_THAT(lines[0], HasSubstr("frames 4 (wind 4)"));
    EXPECT_THAT(lines[0], HasSubstr("stations 2 (1 late) | rejected BIN 0 TEXT 0"));
    const std::vector<std::string> rejected = StatusLines(withRejects, nullptr);
    ASSERT_EQ(rejected.size(), 2u);
    EXPECT_THAT(rejected[0], ::testing::EndsWith("| rejected BIN 5 (bad_crc 5)"));
    EXPECT_EQ(rejected[1], "rejected on every channel: TEXT 0");
}

// Rejections are counted in an object that goes away with its channel, so the channel counters
// have to carry the totals across a detach and a new attach.
TEST(RejectCounters, AreReadPerChannelAndOutliveTheChannelObject) {
    HostCounters host;
    ChannelCounters& c = *host.Add(2, "B", "memory");
    hostproto::RejectCounts crc;
    crc.badCrc = 7;
    {
        host::CRejectCounters first;
        first.For("TEXT").Add(crc);
        first.For("XYZ").Add(crc);
        c.AttachRejects(&first);
        // Must come before the counters go out of scope at the brace below: detaching is the last
        // chance to take over their 7 and 7.
        c.AttachRejects(nullptr);  // the channel object ends
    }
    host::CRejectCounters again;  // the channel made again, by a reload
    again.For("TEXT").Add(crc);
    c.AttachRejects(&again);

    const std::vector<RejectRow> rows = ReadRejects(host);
    ASSERT_EQ(rows.size(), 3u);  // BIN and TEXT always, then the others
    EXPECT_EQ(rows[0].protocol, "BIN");
    EXPECT_EQ(rows[0].counts.Total(), 0u);
    EXPECT_EQ(rows[1].protocol, "TEXT");
    // 7 carried over from the first object and 7 read from the one attached now. XYZ was counted
    // in the first object alone and still has its row.
    EXPECT_EQ(rows[1].counts.badCrc, 14u);
    EXPECT_EQ(rows[2].protocol, "XYZ");
    EXPECT_EQ(rows[2].channel, 2);
    // The attached object was declared after the host and is destroyed before it, so it is
    // detached while it still exists.
    c.AttachRejects(nullptr);
}

// Past the 1024 channels of a fixed table, over many blocks of slots, while another
// thread lists them: every channel is found, listed in the order it came, and one added
// again gets its counters back.
TEST(HostCountersList, HoldsThousandsOfChannelsListedWhileTheyAreAdded) {
    constexpr int kChannels = 3000;
    HostCounters host;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::size_t seen = 0;
        while (!done.load()) {
            const std::vector<const ChannelCounters*> list = host.Channels();
            // A later listing may be longer but never shorter, since channels are added and none
            // is removed.
            ASSERT_GE(list.size(), seen);
            for (std::size_t i = 0; i < list.size(); ++i) {
                // Channel numbers are seven times their place in the order of adding, so this
                // catches a wrong order as well as an entry listed before it is complete.
                ASSERT_EQ(list[i]->Number(), static_cast<int>(i) * 7);
            }
            seen = list.size();
        }
    });
    for (int n = 0; n < kChannels; ++n) {
        ASSERT_NE(host.Add(n * 7, "C", "memory"), nullptr) << n;
    }
    // Ends the reader's loop; the join has to follow before the host it reads goes away.
    done = true;
    reader.join();
    EXPECT_EQ(host.Find(-1), nullptr);
    ChannelCounters* late = host.Find(7 * (kChannels - 1));
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->Number(), 7 * (kChannels - 1));
    EXPECT_EQ(host.Add(7 * (kChannels - 1), "again", "memory"), late);
    // Still 3000: adding the last number, 7 * 2999 = 20993, again made no new entry.
    EXPECT_EQ(host.Channels().size(), static_cast<std::size_t>(kChannels));
}

// A port alone listens on loopback, so being reachable from other machines takes a written
// address. Accepted hosts are numeric addresses and "localhost"; other names are refused, as is an
// IPv6 address with a port but no brackets, where the last colon would be ambiguous. Port 0 and
// 65535 are the ends of the range.
TEST(ListenAddress, LoopbackUnlessAnAddressIsWrittenOut) {
    struct Case {
        const char* text;
        const char* host;  // null: refused
        int port;
    };
    const Case cases[] = {
        {"9105", "127.0.0.1", 9105},
        {":9105", "127.0.0.1", 9105},
        {"0.0.0.0:80", "0.0.0.0", 80},
        {"[::1]:0", "::1", 0},
        {"127.0.0.1:65535", "127.0.0.1", 65535},
        {"::1:80", nullptr, 0},
        {"localhost:9105", "127.0.0.1", 9105},
        {"web.lan:80", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:8o", nullptr, 0},
        {"", nullptr, 0},
        {"-1", nullptr, 0},
    };
    for (const Case& k : cases) {
        std::string error;
        const std::optional<ListenAddress> a = ParseListenAddress(k.text, error);
        if (k.host == nullptr) {
            EXPECT_FALSE(a) << k.text;
            // The message has to quote the refused text as given, so even an empty one shows up as
            // a pair of quotes.
            EXPECT_THAT(error, HasSubstr(std::string("\"") + k.text + "\"")) << k.text;
        } else {
            ASSERT_TRUE(a) << k.text << ": " << error;
            EXPECT_EQ(a->host, k.host);
            EXPECT_EQ(a->port, k.port);
        }
    }
}

}  // namespace
