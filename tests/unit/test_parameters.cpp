// Initialize: the channel's parameter text sets the radio timings and the test switches.

#include <climits>
#include <string>

#include "Fixture.h"
#include "host/HostSide.h"
#include "host/Testing.h"

namespace {

using vztest::ChannelTest;

// The defaults are what a channel holds when its text names no setting, so a case lists just the
// fields its text changes. Read and the positional initialisers fill the fields in this order;
// swapping two of the ints would still compile and compare the wrong values.
struct Settings {
    int sleep = 15;
    int active = 5;
    int cmd = 3;
    bool test = false;
    int type = 0;
    bool operator==(const Settings&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints it when a comparison fails;
// without it a mismatch would show as raw bytes.
std::ostream& operator<<(std::ostream& os, const Settings& s) {
    return os << "{sleep " << s.sleep << ", active " << s.active << ", cmd " << s.cmd << ", test "
              << s.test << ", type " << s.type << "}";
}

Settings Read(const CVHFAcq& channel) {
    return {channel.m_nSleepTime, channel.m_nActiveTime, channel.m_nCmdTime, channel.m_bTest,
            channel.m_nTestType};
}

class ParametersTest : public ChannelTest {
protected:
    // Stores the text in the channel's record and runs Initialize once.
    Settings InitializeWith(const std::string& param) {
        PutRecord("", "", 5, param);
        // EXPECT rather than ASSERT: ASSERT returns without a value, which does not compile in a
        // function returning Settings.
        EXPECT_TRUE(m_channel->Initialize());
        return Read(*m_channel);
    }
};

TEST_F(ParametersTest, TextOnAFreshChannel) {
    struct Case {
        const char* param;
        Settings expected;
    };
    // A key with no digits after it still stores 0, as in "SLEEP:x", while an absent key keeps its
    // default. The first of two equal keys wins: 7, not 9. TEST matches inside a longer word, so
    // "LATEST" switches test mode on. A type name before TEST is passed over: "CODE TEST WIND2"
    // gives kTestWind2.
    const Case cases[] = {
        {"sleep:20", {.sleep = 20}},
        {"SLEEP: 20", {.sleep = 20}},
        {"SLEEP:\t\n+20", {.sleep = 20}},
        {"SLEEP:20s", {.sleep = 20}},
        {"SLEEP:x", {.sleep = 0}},
        {"SLEEP:-", {.sleep = 0}},
        {"CMD:2 SLEEP:", {.sleep = 0, .cmd = 2}},
        {"SLEEP:-3", {.sleep = -3}},
        {"CMD:2", {.cmd = 2}},
        {"SLEEP:7 SLEEP:9", {.sleep = 7}},
        {"SLEEP:20 ACTIVE:8 CMD:2 TEST WIND1", {20, 8, 2, true, CVHFAcq::kTestWind1}},
        {"cmd:1 active:0 sleep:4", {4, 0, 1, false, 0}},
        {"TEST", {.test = true}},
        {"TEST SELF1", {.test = true, .type = CVHFAcq::kTestSelf1}},
        {"TEST SELF", {.test = true, .type = CVHFAcq::kTestSelf}},
        {"TEST WIND2", {.test = true, .type = CVHFAcq::kTestWind2}},
        {"TEST CODE", {.test = true, .type = CVHFAcq::kTestCode}},
        {"test wind1", {.test = true, .type = CVHFAcq::kTestWind1}},
        {"TEST WIND2 SELF", {.test = true, .type = CVHFAcq::kTestSelf}},
        {"TEST CODE WIND2", {.test = true, .type = CVHFAcq::kTestWind2}},
        {"WIND1 TEST", {.test = true, .type = CVHFAcq::kTestSelf}},
        {"CODE TEST WIND2", {.test = true, .type = CVHFAcq::kTestWind2}},
        {"LATEST", {.test = true}},
        {"TESTCODE", {.test = true, .type = CVHFAcq::kTestCode}},
        {"TEST SELF SLEEP:30", {.sleep = 30, .test = true, .type = CVHFAcq::kTestSelf}},
        {"SLEEP:30 TEST", {.sleep = 30, .test = true}},
        {"TES T WIND1", {}},
        {"", {}},
        // Values beyond the int range saturate; leading zeros do not count as overflow.
        {"SLEEP:99999999999", {.sleep = INT_MAX}},
        {"SLEEP:-99999999999999999999999", {.sleep = INT_MIN}},
        {"SLEEP:2147483647 ACTIVE:-2147483648 CMD:2147483648",
         {INT_MAX, INT_MIN, INT_MAX, false, 0}},
        {"SLEEP:00000000000000000000000042", {.sleep = 42}},
        // GBK bytes around a key do not hide it.
        {"\xCC\xD8sleep:12\xB8\xDF", {.sleep = 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("param \"") + c.param + "\"");
        ResetHost();
        // A new channel for each case, because Initialize keeps whatever its text does not name:
        // test mode switched on by one row would still be on in the next.
        m_channel.reset(static_cast<CVHFAcq*>(CVHFAcq::CreateNew(nullptr)));
        m_channel->m_nChannel = 5;
        m_channel->m_strChannel = "VHF1";
        EXPECT_EQ(InitializeWith(c.param), c.expected);
    }
}

TEST_F(ParametersTest, WithoutItsOwnRecordTheDefaultsStay) {
    CCommChannel other;
    other.m_nChannel = 6;
    // The name that TextOnAFreshChannel gives its channel, but another number: a match by name
    // would bring in sleep 1 and test mode.
    other.m_strName = "VHF1";
    other.m_strParam = "SLEEP:1 TEST";
    host::PutChannel(other);

    EXPECT_TRUE(m_channel->Initialize());
    EXPECT_EQ(Read(*m_channel), Settings{});
    EXPECT_EQ(m_channel->m_nLastMinute, -1);
    EXPECT_TRUE(m_channel->m_bRising);
    // One lookup and no message: a missing record is neither searched for again nor reported, and
    // Initialize still returns true.
    EXPECT_EQ(host::testing::ChannelLookupCount(), 1);
    EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(ParametersTest, SecondInitializeChangesOnlyWhatItsTextHolds) {
    EXPECT_EQ(InitializeWith("TEST CODE SLEEP:20"), (Settings{20, 5, 3, true, CVHFAcq::kTestCode}));
    // Nothing in the text can switch test mode off or reset the generator.
    EXPECT_EQ(InitializeWith("CMD:7"), (Settings{20, 5, 7, true, CVHFAcq::kTestCode}));
    // TEST alone leaves the type as it was, here kTestCode; on a fresh channel that is 0.
    EXPECT_EQ(InitializeWith("TEST"), (Settings{20, 5, 7, true, CVHFAcq::kTestCode}));
    EXPECT_EQ(InitializeWith("TEST WIND2 ACTIVE:1"),
              (Settings{20, 1, 7, true, CVHFAcq::kTestWind2}));
    EXPECT_EQ(InitializeWith(""), (Settings{20, 1, 7, true, CVHFAcq::kTestWind2}));
    EXPECT_TRUE(m_log.Lines().empty());
}

}  // namespace
