// Frame builders of the binary test generators, each from fresh state.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "Fixture.h"
#include "vhf/testmode/Envelope.h"
#include "vhf/testmode/HourHistory.h"
#include "vhf/testmode/SelfReport.h"
#include "vhf/testmode/WindReport.h"
#include "wire/Crc16.h"

namespace {

using vhf::testmode::Bytes;
using vztest::FromHex;
using vztest::ToHex;

// Normalises hex text for comparison with ToHex output.
std::string Hex(const std::string& text) {
    // Parsing the text and printing it again drops its own spacing, so an expected frame can be
    // grouped with double spaces and still compare equal as a string.
    return ToHex(FromHex(text));
}
// Reads count bytes from offset without a bounds check, so the frame must already be known to be
// long enough.
std::string Hex(const Bytes& b, std::size_t offset, std::size_t count) {
    return ToHex(b.data() + offset, count);
}
// Encodes through PutFloat, so a comparison against this pins the value and its exact bits but not
// the byte order. The tests that spell out float bytes in hex pin the order.
std::string FloatHex(float v) {
    Bytes b;
    vhf::testmode::PutFloat(b, v);
    return ToHex(b);
}
std::uint32_t U32At(const Bytes& b, std::size_t offset) {
    // Low byte first: 00 BF 5F 4A reads as 0x4A5FBF00. Each byte is widened to 32 unsigned bits
    // before its shift, because a plain byte promotes to int and one of 0x80 or more shifted by 24
    // would reach the sign bit.
    return static_cast<std::uint32_t>(b[offset]) | static_cast<std::uint32_t>(b[offset + 1]) << 8 |
           static_cast<std::uint32_t>(b[offset + 2]) << 16 |
           static_cast<std::uint32_t>(b[offset + 3]) << 24;
}

// Start bytes, length byte, the 01 byte and a CRC that the bitwise definition confirms.
::testing::AssertionResult IsClosedFrame(const Bytes& f) {
    // The size test has to come first: it short-circuits the header reads and keeps the size() - 2
    // and size() - 4 below from wrapping.
    if (f.size() < 10 || f[0] != 0x7E || f[1] != 0x7E || f[2] != 0x7E || f[4] != 0x01) {
        return ::testing::AssertionFailure() << "bad header: " << ToHex(f);
    }
    // The length byte counts everything after itself, CRC included, so an 88-byte frame carries 84
    // (0x54). A frame above 259 bytes can never pass, since its length does not fit in the byte.
    if (f[3] != f.size() - 4) {
        return ::testing::AssertionFailure() << "length byte " << int(f[3]) << " for " << f.size();
    }
    // The CRC runs over the start bytes and the length byte too, leaving out just its own two
    // bytes, which are stored low byte first.
    const std::uint16_t crc = wire::Crc16ArcBitwise(f.data(), f.size() - 2);
    if (f[f.size() - 2] != (crc & 0xFF) || f[f.size() - 1] != (crc >> 8)) {
        return ::testing::AssertionFailure() << "bad CRC in " << ToHex(f);
    }
    return ::testing::AssertionSuccess();
}

// Byte positions at which two frames differ.
std::vector<std::size_t> Differences(const Bytes& a, const Bytes& b) {
    // Compares the common prefix only. Extra bytes at the end of the longer frame are not
    // reported, which is why DiffersOnlyAt compares the sizes first.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i] != b[i]) {
            out.push_back(i);
        }
    }
    return out;
}
// The listed positions may differ but need not, so a frame compared with itself passes. Loops can
// therefore include frame 0 without a special case.
bool DiffersOnlyAt(const Bytes& a, const Bytes& b, const std::vector<std::size_t>& allowed) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i : Differences(a, b)) {
        if (std::find(allowed.begin(), allowed.end(), i) == allowed.end()) {
            return false;
        }
    }
    return true;
}

class Generators : public ::testing::Test {
protected:
    // Builders turn local times into timestamps, so the expected bytes hold in one zone only.
    // GoogleTest makes a new fixture object for each test, which puts the zone in place before the
    // body runs. The sign follows the POSIX convention: CST-8 is eight hours ahead of UTC.
    vztest::ScopedTimeZone m_tz{"CST-8"};
};

// --- frame timestamp ---

struct StampCase {
    const char* zone;
    int year, month, day, hour, minute;
    std::uint32_t expected;
};

// The expected values are mktime's result plus 28800 seconds. In CST-8 the two offsets cancel:
// midnight on 17 July 2009 is 16:00 UTC the day before, and adding eight hours gives 1247788800
// (0x4A5FBF00), the local clock read as if it were UTC. In the New York style zone the same
// midnight is 04:00 UTC, so the stored value stands for 12:00; in January it is 05:00 UTC and
// stands for 13:00.
TEST(FrameTimestamp, MktimeWithPlatformDaylightSavingPlusEightHours) {
    const StampCase cases[] = {
        {"CST-8", 2009, 7, 17, 0, 0, 0x4A5FBF00},
        {"CST-8", 2008, 1, 1, 0, 10, 0x477984D8},
        // UTC-4 in summer and UTC-5 in winter: the stored value moves with the offset.
        {"EST5EDT,M3.2.0,M11.1.0", 2009, 7, 17, 0, 0, 1247832000},
        {"EST5EDT,M3.2.0,M11.1.0", 2009, 1, 17, 0, 0, 1232197200},
    };
    for (const StampCase& c : cases) {
        vztest::ScopedTimeZone tz(c.zone);
        EXPECT_EQ(vhf::testmode::FrameTimestamp(c.year, c.month, c.day, c.hour, c.minute, 0),
                  c.expected)
            << c.zone << " " << c.year << "-" << c.month << "-" << c.day;
    }
    // The zones set in the loop have gone out of scope, and this test does not use the fixture, so
    // the zone has to be chosen again before the byte order is checked.
    vztest::ScopedTimeZone tz("CST-8");
    Bytes stored;
    vhf::testmode::PutU32(stored, vhf::testmode::FrameTimestamp(2009, 7, 17, 0, 0, 0));
    EXPECT_EQ(ToHex(stored), "00 BF 5F 4A");
}

TEST_F(Generators, MinuteTimestampDropsTheSeconds) {
    EXPECT_EQ(vhf::testmode::MinuteTimestamp(CTime(2009, 7, 17, 10, 5, 37)),
              vhf::testmode::FrameTimestamp(2009, 7, 17, 10, 5, 0));
}

// --- GetSelfReport ---

TEST_F(Generators, SelfReportFirstFrameFromLoadValues) {
    vhf::testmode::SelfReportState state;
    bool rising = true;
    // The 37 seconds must not show up in the frame: its stamp CC 4C 60 4A is the midnight value
    // plus 36300, which is exactly 10:05:00.
    const auto frames =
        vhf::testmode::BuildSelfReport(state, rising, CTime(2009, 7, 17, 10, 5, 37));
    ASSERT_EQ(frames.size(), 1u);
    const Bytes& f = frames[0];
    ASSERT_EQ(f.size(), 88u);
    EXPECT_TRUE(IsClosedFrame(f));
    // The 86 bytes are a 12-byte header, twelve items of six bytes (code, 00, float) and the
    // two-byte sequence number. The last two bytes of the frame are the CRC, which IsClosedFrame
    // has already checked.
    EXPECT_EQ(ToHex(f.data(), 86), Hex("7E 7E 7E 54 01 0A 00 2A CC 4C 60 4A"
                                       " 54 00 00 00 C8 42  53 00 66 E6 F6 42  32 00 AC 1C FA BF"
                                       " 33 00 00 A0 79 44  34 00 00 00 28 41  35 00 66 66 16 43"
                                       " 36 00 66 66 D2 41  37 00 33 33 AB 42  38 00 66 66 A2 C1"
                                       " 39 00 CD CC C9 C2  3A 00 00 00 34 43  3B 00 00 00 48 42"
                                       " 00 00"));
    // The frame above ends its body with 00 00 while the state now holds 1: the number is written
    // first and advanced afterwards.
    EXPECT_EQ(state.s_wSelfSeq, 1);
    EXPECT_TRUE(rising);
}

TEST_F(Generators, SelfReportSecondFrameCarriesSinglePrecisionSums) {
    vhf::testmode::SelfReportState state;
    bool rising = true;
    const CTime now(2009, 7, 17, 10, 5, 0);
    // This call only moves the state on; its frame is the one checked in the test above.
    vhf::testmode::BuildSelfReport(state, rising, now);
    const Bytes f = vhf::testmode::BuildSelfReport(state, rising, now)[0];
    // 999.5, 10.6, 150.5, 26.4, 85.7, then -20.3f + 0.1f (not the float nearest -20.2), -100.8.
    EXPECT_EQ(Hex(f, 30, 42), Hex("33 00 00 E0 79 44  34 00 9A 99 29 41  35 00 00 80 16 43"
                                  " 36 00 33 33 D3 41  37 00 66 66 AB 42  38 00 99 99 A1 C1"
                                  " 39 00 9A 99 C9 C2"));
    EXPECT_EQ(Hex(f, 84, 2), "01 00");
    EXPECT_TRUE(IsClosedFrame(f));
}

TEST_F(Generators, SelfReportValueOneAndDirectionFlag) {
    vhf::testmode::SelfReportState state;
    bool rising = true;
    const CTime now(2009, 7, 17, 10, 5, 0);
    Bytes f;
    // Value 1 starts at 998.5 and call n sends 998.5 + (n - 1). Call 120 leaves 1118.5 in the
    // state, and that is the call after which the flag must be down.
    for (int call = 1; call <= 121; ++call) {
        f = vhf::testmode::BuildSelfReport(state, rising, now)[0];
        if (call == 117) {
            // Offset 44 is the float of item 35, which starts at 150.4. After 116 additions of 0.1
            // exact arithmetic would give 162.0; the accumulated single-precision error makes it
            // about 162.0007, and that drift has to be preserved.
            const float v3 = std::bit_cast<float>(U32At(f, 44));
            EXPECT_NEAR(v3, 162.0007f, 1e-4f);
            EXPECT_NE(v3, 162.0f);
        }
        EXPECT_EQ(rising, call < 120) << "after call " << call;
    }
    // Value 1 keeps rising by 1.0 whatever the flag says.
    EXPECT_EQ(Hex(f, 32, 4), FloatHex(1118.5f));
    // The frame of call 121 carries 1118.5 and the state is already one step ahead.
    EXPECT_EQ(state.s_fSelfValues[0], 1119.5f);

    // Falling to 978.5 or below sets the flag again.
    state.s_fSelfValues[0] = 977.0f;
    vhf::testmode::BuildSelfReport(state, rising, now);
    EXPECT_TRUE(rising);
}

TEST_F(Generators, SelfReportSequenceWraps) {
    vhf::testmode::SelfReportState state;
    // The largest 16-bit number is still sent as it is; the step after it goes to 0.
    state.s_wSelfSeq = 65535;
    bool rising = true;
    const CTime now(2009, 7, 17, 10, 5, 0);
    EXPECT_EQ(Hex(vhf::testmode::BuildSelfReport(state, rising, now)[0], 84, 2), "FF FF");
    EXPECT_EQ(Hex(vhf::testmode::BuildSelfReport(state, rising, now)[0], 84, 2), "00 00");
}

// --- GetSelfReport1 ---

TEST_F(Generators, SelfReport1FirstCallGivesSevenStationFrames) {
    vhf::testmode::SelfReport1State state;
    // No time is passed in: the stamps come from the state alone, starting at midnight on 17 July
    // 2009 (00 BF 5F 4A).
    const auto frames = vhf::testmode::BuildSelfReport1(state);
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(ToHex(frames[0]), Hex("7E 7E 7E 24 01 01 00 2A 00 BF 5F 4A 54 00 00 00 00 00"
                                    " 53 00 C3 D5 AC 43 52 00 00 00 AA 43 F0 FF E1 7A 5C 41"
                                    " 00 00 BE 02"));
    for (std::size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k][5], k + 1);
        EXPECT_TRUE(IsClosedFrame(frames[k]));
        // Position 5 is the station byte and 38 and 39 are the CRC of the 40-byte frame.
        // Everything else, the sequence number included, must be shared by the seven frames, so
        // the state may advance only once per call.
        EXPECT_TRUE(DiffersOnlyAt(frames[0], frames[k], {5, 38, 39})) << "station " << k + 1;
    }
    EXPECT_EQ(state.s_wSelf1Seq, 1);
    EXPECT_EQ(state.s_fSelf1Value, 1.0f);
    EXPECT_EQ(state.s_nSelf1Slot, 1);
}

TEST_F(Generators, SelfReport1SecondCallMovesFiveMinutes) {
    vhf::testmode::SelfReport1State state;
    const Bytes first = vhf::testmode::BuildSelfReport1(state)[0];
    const Bytes second = vhf::testmode::BuildSelfReport1(state)[0];
    EXPECT_EQ(U32At(second, 8), U32At(first, 8) + 300);
    // The first item has gone from 0.0 to 1.0 (00 00 80 3F), in step with s_fSelf1Value.
    EXPECT_EQ(Hex(second, 12, 6), "54 00 00 00 80 3F");
    EXPECT_EQ(Hex(second, 36, 2), "01 00");
}

// --- GetWindReport ---

// An item of a wind frame as read back from its bytes: kind -1 marks a long item.
struct WindItem {
    int code;
    int kind;
    std::string value;
    bool operator==(const WindItem&) const = default;
};
// Lets GoogleTest print readable items when a comparison of two vectors fails.
std::ostream& operator<<(std::ostream& os, const WindItem& i) {
    return os << "{" << i.code << ", " << i.kind << ", " << i.value << "}";
}

// Walks the items between the 12-byte header and the last four bytes, two zeros and the CRC. The
// third byte of an item picks its form: 08 starts a long item of nine bytes (code, 00, 08 08 07,
// float), anything else is the kind of a short item of seven (code, 00, kind, float).
std::vector<WindItem> WindItems(const Bytes& f) {
    std::vector<WindItem> items;
    std::size_t at = 12;
    const std::size_t end = f.size() - 4;
    while (at < end) {
        EXPECT_EQ(f[at + 1], 0x00);
        if (f[at + 2] == 0x08) {
            EXPECT_EQ(Hex(f, at + 2, 3), "08 08 07");
            items.push_back({f[at], -1, Hex(f, at + 5, 4)});
            at += 9;
        } else {
            items.push_back({f[at], f[at + 2], Hex(f, at + 3, 4)});
            at += 7;
        }
    }
    // Landing exactly on the end shows that the last item was not cut short or read with the wrong
    // length.
    EXPECT_EQ(at, end);
    EXPECT_EQ(Hex(f, end, 2), "00 00");
    return items;
}

TEST_F(Generators, WindReportFrameAtTenPastMidnight) {
    CTime simulate(2008, 1, 1, 0, 0, 0);
    const auto frames = vhf::testmode::BuildWindReport(simulate);
    ASSERT_EQ(frames.size(), 72u);
    // Each step yields two frames, so index 2 is the first frame of the second step, 00:10. Its
    // stamp D8 84 79 47 is the 0x477984D8 of the timestamp test.
    EXPECT_EQ(ToHex(frames[2]),
              Hex("7E 7E 7E 60 01 0A 00 3A D8 84 79 47"
                  " 3C 00 05 66 E6 F6 42 3C 00 07 85 EB F6 42 3D 00 05 A4 F0 F6 42"
                  " 3D 00 07 C3 F5 F6 42 3E 00 05 E2 FA F6 42 3E 00 07 01 00 F7 42"
                  " 3F 00 05 20 05 F7 42 3F 00 07 3F 0A F7 42 40 00 05 5E 0F F7 42"
                  " 40 00 07 7D 14 F7 42 41 00 05 9C 19 F7 42 41 00 07 BB 1E F7 42"
                  " 00 00 72 D1"));
}

TEST_F(Generators, WindReportHourlyStepAddsLongItems) {
    CTime simulate(2008, 1, 1, 0, 0, 0);
    const auto frames = vhf::testmode::BuildWindReport(simulate);
    // Short items climb by about 0.01 from 123.45. A long item shows the next value without using
    // it up: the long item of 3C and the kind 5 item of 3D both hold A4 F0 F6 42. The short values
    // are therefore the same as in the frame without long items.
    const std::vector<WindItem> first = {
        {0x3C, 5, "66 E6 F6 42"}, {0x3C, 7, "85 EB F6 42"}, {0x3C, -1, "A4 F0 F6 42"},
        {0x3D, 5, "A4 F0 F6 42"}, {0x3D, 7, "C3 F5 F6 42"}, {0x3D, -1, "E2 FA F6 42"},
        {0x3E, 5, "E2 FA F6 42"}, {0x3E, 7, "01 00 F7 42"}, {0x3E, -1, "20 05 F7 42"},
        {0x3F, 5, "20 05 F7 42"}, {0x3F, 7, "3F 0A F7 42"}, {0x3F, -1, "5E 0F F7 42"},
        {0x40, 5, "5E 0F F7 42"}, {0x40, 7, "7D 14 F7 42"}, {0x40, -1, "9C 19 F7 42"},
        {0x41, 5, "9C 19 F7 42"}, {0x41, 7, "BB 1E F7 42"}, {0x41, -1, "DA 23 F7 42"},
    };
    EXPECT_EQ(WindItems(frames[0]), first);
    std::vector<WindItem> second;
    for (int i = 0; i < 6; ++i) {
        // Codes 42 to 47 start at 180, 200 and so on up to 280. Here too a long item, at base +
        // 20, equals the kind 5 value of the next code.
        const float base = 180.0f + 20.0f * static_cast<float>(i);
        second.push_back({0x42 + i, 5, FloatHex(base)});
        second.push_back({0x42 + i, 7, FloatHex(base + 10.0f)});
        second.push_back({0x42 + i, -1, FloatHex(base + 20.0f)});
    }
    EXPECT_EQ(WindItems(frames[1]), second);
    EXPECT_EQ(Hex(frames[1], 0, 8), "7E 7E 7E 96 01 0A 00 3A");
}

TEST_F(Generators, WindReportReplaysSixHoursInTenMinuteSteps) {
    CTime simulate(2008, 1, 1, 0, 0, 0);
    const auto frames = vhf::testmode::BuildWindReport(simulate);
    ASSERT_EQ(frames.size(), 72u);
    const std::uint32_t start = U32At(frames[0], 8);
    for (std::size_t step = 0; step < 36; ++step) {
        // Every sixth step falls on a full hour and adds six long items of nine bytes: 12 + 6 * (7
        // + 7 + 9) + 4 = 154, against 12 + 12 * 7 + 4 = 100 otherwise.
        const std::size_t size = step % 6 == 0 ? 154 : 100;
        for (std::size_t k = 0; k < 2; ++k) {
            const Bytes& f = frames[2 * step + k];
            EXPECT_EQ(f.size(), size) << "step " << step;
            EXPECT_TRUE(IsClosedFrame(f));
            EXPECT_EQ(U32At(f, 8), start + 600 * step) << "step " << step;
        }
    }
    // The caller's clock is advanced in place and stops one step past the last frame, which is
    // stamped 05:50. Without that extra step the next call would send 05:50 again.
    EXPECT_EQ(simulate, CTime(2008, 1, 1, 6, 0, 0));
    // The next call goes on from there, beginning with an hourly step.
    const auto next = vhf::testmode::BuildWindReport(simulate);
    EXPECT_EQ(next[0].size(), 154u);
    EXPECT_EQ(U32At(next[0], 8), start + 6 * 3600);
}

TEST_F(Generators, WindReportClockCrossesDayAndYear) {
    CTime simulate(2008, 12, 31, 18, 0, 0);
    const auto frames = vhf::testmode::BuildWindReport(simulate);
    EXPECT_EQ(simulate, CTime(2009, 1, 1, 0, 0, 0));
    // Frame 71 is the second frame of step 35, 350 minutes after 18:00, so it still belongs to the
    // old year although the clock has moved into the new one.
    EXPECT_EQ(U32At(frames[71], 8), vhf::testmode::FrameTimestamp(2008, 12, 31, 23, 50, 0));
}

// --- GetWindReport1 ---

TEST_F(Generators, WindReport1SecondFrameWithCountOne) {
    vhf::testmode::WindReport1State state;
    // Count 1 avoids the long form used when the count is a multiple of six, and gives the kind 2
    // items the value 0.1 (CD CC CC 3D).
    state.s_nWindCount = 1;
    state.s_fWindTotal = 1.0f;
    const auto frames = vhf::testmode::BuildWindReport1(state, CTime(2011, 11, 18, 10, 35, 12));
    ASSERT_EQ(frames.size(), 4u);
    const std::string body =
        " 01 %s A0 3A D4 34 C6 4E"
        " 1F 00 00 00 00 34 43 1F 00 02 CD CC CC 3D 1F 00 05 00 00 35 43"
        " 20 00 00 00 00 20 41 20 00 02 CD CC CC 3D 20 00 05 00 00 30 41"
        " 29 00 00 00 00 34 43 29 00 02 CD CC CC 3D 29 00 05 00 00 35 43"
        " 2A 00 00 00 00 20 41 2A 00 02 CD CC CC 3D 2A 00 05 00 00 30 41 00 00";
    auto frame = [&](const char* station, const char* crc) {
        std::string text = "7E 7E 7E 60" + body + " " + crc;
        // The %s is a plain marker, replaced by the station's hex digits before Hex parses the
        // text. The two frames share their body and differ only in station and CRC.
        text.replace(text.find("%s"), 2, station);
        return Hex(text);
    };
    EXPECT_EQ(ToHex(frames[2]), frame("8D", "D5 B0"));
    EXPECT_EQ(ToHex(frames[3]), frame("8E", "46 40"));
    EXPECT_EQ(state.s_nWindCount, 2);
    // The total grows on long calls only, so it stays at 1.0 here while the count moves on.
    EXPECT_EQ(state.s_fWindTotal, 1.0f);
}

TEST_F(Generators, WindReport1FollowsTheCallCount) {
    // Value of the kind 2 items by count modulo ten, in tenths. They are spelled as bytes because
    // the last one is 9 * 0.1f in single precision, 67 66 66 3F, one step above the float written
    // as 0.9f.
    const char* const kT[10] = {"00 00 00 00", "CD CC CC 3D", "CD CC 4C 3E", "9A 99 99 3E",
                                "CD CC CC 3E", "00 00 00 3F", "9A 99 19 3F", "33 33 33 3F",
                                "CD CC 4C 3F", "67 66 66 3F"};
    vhf::testmode::WindReport1State state;
    const CTime now(2011, 11, 18, 10, 35, 0);
    float total = 0.0f;
    // Thirty is the common period of the six-call and ten-call cycles, so 0 to 30 covers every
    // pairing and the point where both start over.
    for (int n = 0; n <= 30; ++n) {
        SCOPED_TRACE("count " + std::to_string(n));
        const auto frames = vhf::testmode::BuildWindReport1(state, now);
        ASSERT_EQ(frames.size(), 4u);
        const bool longCall = n % 6 == 0;
        // Long frames hold four codes with four short items and one long one: 12 + 4 * 37 + 4 =
        // 164. Otherwise each code has three short items, giving 100. The first two frames add six
        // more short items, 42 bytes: 206 and 142.
        const std::vector<std::size_t> sizes = longCall
                                                   ? std::vector<std::size_t>{206, 206, 164, 164}
                                                   : std::vector<std::size_t>{142, 142, 100, 100};
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(frames[k].size(), sizes[k]);
            EXPECT_TRUE(IsClosedFrame(frames[k]));
            EXPECT_EQ(Hex(frames[k], 5, 2), k % 2 == 0 ? "8D A0" : "8E A0");
            EXPECT_EQ(U32At(frames[k], 8), U32At(frames[0], 8));
        }
        // The two alternatives are the CRC positions of the long and the short form.
        EXPECT_TRUE(DiffersOnlyAt(frames[0], frames[1], {5, 204, 205}) ||
                    DiffersOnlyAt(frames[0], frames[1], {5, 140, 141}));
        EXPECT_TRUE(DiffersOnlyAt(frames[2], frames[3], {5, 162, 163}) ||
                    DiffersOnlyAt(frames[2], frames[3], {5, 98, 99}));

        const auto items = WindItems(frames[0]);
        int tItems = 0;
        for (const WindItem& item : items) {
            if (item.kind == 2) {
                EXPECT_EQ(item.value, kT[n % 10]);
                ++tItems;
            }
        }
        // Counting the matches keeps the value check above from passing when no kind 2 item was
        // found.
        EXPECT_EQ(tItems, 4);
        const auto totalItem = std::find_if(items.begin(), items.end(),
                                            [](const WindItem& i) { return i.code == 0x01; });
        ASSERT_NE(totalItem, items.end());
        // The frame carries the total from before this call, so the expectation is raised only
        // afterwards. Call 0 sends 0.0 and leaves 1.0 in the state; call 6 then sends 1.0.
        EXPECT_EQ(totalItem->value, FloatHex(total));
        if (longCall) {
            total += 1.0f;
        }
        EXPECT_EQ(state.s_fWindTotal, total);
        EXPECT_EQ(state.s_nWindCount, n + 1);
    }
}

TEST_F(Generators, WindReport1LongCallItemsAndTail) {
    vhf::testmode::WindReport1State state;
    const auto frames = vhf::testmode::BuildWindReport1(state, CTime(2011, 11, 18, 10, 35, 0));
    // For each code, kinds 5 and 6 are one above kind 0 and the long item is two above it: 180,
    // 181, 181, 182. The six single items from 01 on are the tail that only the first two frames
    // have.
    const std::vector<WindItem> expected = {
        {0x0B, 0, "00 00 34 43"},  {0x0B, 2, "00 00 00 00"},  {0x0B, 5, "00 00 35 43"},
        {0x0B, 6, "00 00 35 43"},  {0x0B, -1, "00 00 36 43"}, {0x0C, 0, "00 00 20 41"},
        {0x0C, 2, "00 00 00 00"},  {0x0C, 5, "00 00 30 41"},  {0x0C, 6, "00 00 30 41"},
        {0x0C, -1, "00 00 40 41"}, {0x15, 0, "00 00 34 43"},  {0x15, 2, "00 00 00 00"},
        {0x15, 5, "00 00 35 43"},  {0x15, 6, "00 00 35 43"},  {0x15, -1, "00 00 36 43"},
        {0x16, 0, "00 00 20 41"},  {0x16, 2, "00 00 00 00"},  {0x16, 5, "00 00 30 41"},
        {0x16, 6, "00 00 30 41"},  {0x16, -1, "00 00 40 41"}, {0x01, 0, "00 00 00 00"},
        {0x04, 0, "CD CC 4C 41"},  {0x05, 0, "00 00 D8 41"},  {0x06, 0, "CD CC 4C 3F"},
        {0x07, 0, "00 00 C8 41"},  {0x08, 0, "00 00 40 3F"},
    };
    EXPECT_EQ(WindItems(frames[0]), expected);
    EXPECT_EQ(frames[0][3], 0xCA);
    EXPECT_EQ(frames[2][3], 0xA0);
}

// --- GetHourHisReport and GetSrcCodeData ---

TEST_F(Generators, HourHistoryThirtyFramesOfThirtyRecords) {
    const auto frames = vhf::testmode::BuildHourHisReport(5, CTime(2009, 7, 17, 14, 37, 25));
    ASSERT_EQ(frames.size(), 30u);
    const std::uint32_t minute = vhf::testmode::FrameTimestamp(2009, 7, 17, 14, 37, 0);
    EXPECT_EQ(minute, 1247841420u);
    for (std::size_t j = 0; j < frames.size(); ++j) {
        const Bytes& f = frames[j];
        ASSERT_EQ(f.size(), 253u);
        EXPECT_TRUE(IsClosedFrame(f));
        EXPECT_EQ(Hex(f, 0, 11), Hex("7E 7E 7E F9 01 05 00 3C") + " " +
                                     ToHex(Bytes{static_cast<std::uint8_t>(60 + j), 0x00, 0x00}));
        // Position 8 is the frame's number, 60 + j, and 251 and 252 are the CRC. The thirty
        // records are therefore identical in all frames, and checking them in frame 0 below is
        // enough.
        EXPECT_TRUE(DiffersOnlyAt(frames[0], f, {8, 251, 252}));
    }
    for (std::size_t i = 0; i < 30; ++i) {
        // Records run from oldest to newest, two seconds apart: record 0 is 58 seconds before the
        // minute and record 29 is the minute itself. The index never passes 29, so the unsigned
        // difference cannot wrap.
        EXPECT_EQ(U32At(frames[0], 11 + 8 * i), minute - 2 * (29 - i)) << "record " << i;
        EXPECT_EQ(Hex(frames[0], 15 + 8 * i, 4), "79 E9 F6 42");
    }
}

TEST_F(Generators, HourHistoryStationByteFromChannelNumber) {
    const struct {
        int channel;
        std::uint8_t station;
    } cases[] = {{3, 3}, {9, 9}, {2, 0}, {10, 0}, {-1, 0}, {259, 0}};
    // Channels 3 and 9 are sent as they are, while their outer neighbours 2 and 10 become 0.
    // Channel 259 has the low byte 3, so it gives 0 only if the range is tested on the whole
    // number before it is narrowed to a byte.
    for (const auto& c : cases) {
        const auto frames =
            vhf::testmode::BuildHourHisReport(c.channel, CTime(2009, 7, 17, 0, 0, 0));
        for (const Bytes& f : frames) {
            EXPECT_EQ(f[5], c.station) << "channel " << c.channel;
            EXPECT_TRUE(IsClosedFrame(f));
        }
    }
}

TEST(SrcCodeData, DecodesTheFixedText) {
    Bytes expected = FromHex("7E 7E 7E 42 0A 00 0F 99 99 D9 40");
    // The text decodes to 69 bytes that are zero after the first eleven, except for two ones. The
    // resize has to come before those are set, since positions 44 and 55 do not exist until then.
    expected.resize(69, 0x00);
    expected[44] = 0x01;
    expected[55] = 0x01;
    EXPECT_EQ(ToHex(vhf::testmode::BuildSrcCodeData()), ToHex(expected));
}

}  // namespace
