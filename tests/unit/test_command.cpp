// The command pass: port check, wake-up of sleeping radios, spacing of commands,
// transmission and its bookkeeping.

#include <chrono>
#include <future>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "host/HostSide.h"
#include "host/MemoryPort.h"
#include "host/Testing.h"

namespace vztest {
namespace {

const std::string kWakeupHex = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13";
// "...失败!" in GBK.
const std::string kFailedSuffixHex = "2E 2E 2E CA A7 B0 DC 21";
const Message kWakeupLine{1, 0, 2, "send wakeup stream"};

class CommandPassTest : public ChannelTest {
protected:
    CommandPassTest() {
        // "P" describes its bytes as "desc <hex>"; type-6 commands get their bytes from
        // m_build.
        RegisterFake("P", [this](FakeProtocol& p) {
            p.describe = [](const CExByteArray& b) { return "desc " + ToHex(b); };
            p.build = [this](CExByteArray& b, std::uint32_t param) {
                return m_build ? m_build(b, param) : std::string();
            };
        });
    }

    static CTime Now() { return CTime::GetCurrentTime(); }

    // An RTU with a definition and a state record whose last exchange lies `ago` seconds
    // back.
    static CRTUState& Rtu(int rtu, int ago, bool waking = false, bool cmdSent = false) {
        CRTUDef def;
        def.m_nRTU = rtu;
        def.m_strName = "RTU" + std::to_string(rtu);
        host::PutRTUDef(def);
        CRTUState& state = host::AddRTUState(rtu);
        state.m_tmLastComm = Now() - CTimeSpan(ago);
        state.m_bWakeup = waking;
        state.m_bCmdSent = cmdSent;
        return state;
    }

    // A command for protocol "P", due `dueIn` seconds from now.
    CZELCommand& Queue(int rtu, const std::string& hex, const std::string& text, int dueIn = 0) {
        auto command = std::make_unique<CZELCommand>();
        command->m_nRTU = rtu;
        command->m_strProtocolName = "P";
        const Bytes bytes = FromHex(hex);
        command->m_arrBytes.Add(bytes.data(), static_cast<int>(bytes.size()));
        command->m_strText = text;
        command->m_tmDue = Now() + CTimeSpan(dueIn);
        CZELCommand& ref = *command;
        host::Side(*m_channel).QueueCommand(std::move(command));
        return ref;
    }

    std::vector<std::string> Writes() const {
        std::vector<std::string> out;
        for (const Bytes& w : m_port->Writes()) {
            out.push_back(ToHex(w));
        }
        return out;
    }

    // The two outcome lines of a successful write.
    static std::vector<Message> Outcome(int rtu, const std::string& hex, const std::string& text) {
        return {{1, 0, 2, "desc " + hex}, {2, rtu, 2, text}};
    }

    void Pass() { m_channel->SendCommand(); }

    // The seconds at which wake-up streams and other bytes were written, over a pass a
    // second for `seconds` clock-seconds.
    struct Timeline {
        std::vector<int> wakeAt;
        std::vector<int> writeAt;
    };
    Timeline Run(int seconds) {
        Timeline timeline;
        for (int t = 0; t <= seconds; ++t) {
            const std::size_t before = m_port->Writes().size();
            Pass();
            const auto writes = m_port->Writes();
            for (std::size_t i = before; i < writes.size(); ++i) {
                (ToHex(writes[i]) == kWakeupHex ? timeline.wakeAt : timeline.writeAt).push_back(t);
            }
            StepClock(1);
        }
        return timeline;
    }

    // Empty list, no RTU states, a fresh open port and no messages: for tables of cases.
    void Restart() {
        {
            std::scoped_lock lock(m_channel->m_csCommand);
            m_channel->m_arrCommand.clear();
        }
        host::ClearRTUStates();
        auto port = std::make_unique<host::CMemoryPort>();
        m_port = port.get();
        host::Side(*m_channel).SetPort(std::move(port));
        m_channel->ReOpenComm();
        m_log.Clear();
    }

    std::function<std::string(CExByteArray&, std::uint32_t)> m_build;
};

using Lines = std::vector<Message>;
using Hexes = std::vector<std::string>;

TEST_F(CommandPassTest, EmptyListWritesAndReportsNothing) {
    Pass();
    EXPECT_TRUE(m_port->Writes().empty());
    EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(CommandPassTest, FailedPortCheckEndsThePassBeforeTheLock) {
    struct Case {
        int result;
        std::uint32_t first, second;
    };
    for (const Case c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{0, 5, 0}, Case{1, 0, 0xFFFFFFFF}}) {
        SCOPED_TRACE(testing::Message() << c.result << "," << c.first << "," << c.second);
        Restart();
        Rtu(1, 0);
        Queue(1, "AA", "cmd");
        m_port->SetState(c.result, c.first, c.second);

        // Another thread holds the command lock: the pass must return without waiting.
        std::promise<void> held;
        std::promise<void> release;
        std::thread holder([&] {
            std::scoped_lock lock(m_channel->m_csCommand);
            held.set_value();
            release.get_future().wait();
        });
        held.get_future().wait();
        auto pass = std::async(std::launch::async, [this] { Pass(); });
        const bool returned = pass.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        release.set_value();
        holder.join();
        pass.wait();

        EXPECT_TRUE(returned);
        EXPECT_TRUE(m_port->Writes().empty());
        EXPECT_TRUE(m_log.Lines().empty());
        EXPECT_EQ(m_channel->m_arrCommand[0]->m_nSendCount, 0);
    }
}

TEST_F(CommandPassTest, FirstValueOfThePortStateIsIgnored) {
    m_port->SetState(1, 0xDEAD, 0);
    Rtu(1, 0);
    Queue(1, "AA", "cmd");
    Pass();
    EXPECT_EQ(Writes(), Hexes{"AA"});
}

// Every boundary of the timings, to the second, with the defaults 15, 5 and 3.
TEST_F(CommandPassTest, TimingBoundaries) {
    struct Case {
        const char* name;
        int dueIn;
        int ago;
        bool waking;
        bool wakeup;   // the wake-up stream goes out
        bool written;  // the command goes out
    };
    const Case cases[] = {
        {"due at equality", 0, 0, false, false, true},
        {"due one second later", 1, 0, false, false, false},
        {"asleep at equality", 0, 15, false, true, false},
        {"asleep past it", 0, 100, false, true, false},
        {"awake just before sleep", 0, 14, false, false, false},
        {"waking at active equality", 0, 5, true, false, true},
        {"waking one second short", 0, 4, true, false, false},
        {"awake at cmd equality", 0, 3, false, false, true},
        {"awake one second past cmd", 0, 4, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        CRTUState& state = Rtu(1, c.ago, c.waking);
        const CTime lastComm = state.m_tmLastComm;
        Queue(1, "C1 C2", "cmd", c.dueIn);
        Pass();

        Hexes writes;
        Lines lines;
        if (c.wakeup) {
            writes.push_back(kWakeupHex);
            lines.push_back(kWakeupLine);
        }
        if (c.written) {
            writes.push_back("C1 C2");
            for (const Message& m : Outcome(1, "C1 C2", "cmd")) {
                lines.push_back(m);
            }
        }
        EXPECT_EQ(Writes(), writes);
        EXPECT_EQ(m_log.Lines(), lines);
        EXPECT_EQ(state.m_bWakeup, c.wakeup || (c.waking && !c.written));
        EXPECT_EQ(state.m_tmLastComm, c.wakeup || c.written ? Now() : lastComm);
    }
}

TEST_F(CommandPassTest, DefaultTimelineWaitsWakesAndWrites) {
    const CTime start = Now();
    CRTUState& state = Rtu(3, 7);
    CZELCommand& command = Queue(3, "01 02 03", "read rain");

    const Timeline timeline = Run(20);
    // Last exchange 7 s back: the RTU falls asleep 8 s on, and listens 5 s after the stream.
    EXPECT_EQ(timeline.wakeAt, std::vector<int>{8});
    EXPECT_EQ(timeline.writeAt, std::vector<int>{13});

    Lines expected{kWakeupLine};
    for (const Message& m : Outcome(3, "01 02 03", "read rain")) {
        expected.push_back(m);
    }
    EXPECT_EQ(m_log.Lines(), expected);
    EXPECT_EQ(command.m_nState, CZELCommand::kStateWritten);
    EXPECT_EQ(command.m_nSendCount, 1);
    EXPECT_EQ(command.m_tmLastSend, start + CTimeSpan(13));
    EXPECT_EQ(command.m_tmDue, start + CTimeSpan(0, 0, 5, 0));
    EXPECT_FALSE(state.m_bWakeup);
    EXPECT_TRUE(state.m_bCmdSent);
    EXPECT_EQ(state.m_tmLastComm, start + CTimeSpan(13));
}

TEST_F(CommandPassTest, TwoCommandsForOneSleepingRtuShareOneWakeup) {
    Rtu(2, 60);
    Queue(2, "A1", "first");
    Queue(2, "B2", "second");
    Pass();
    EXPECT_EQ(Writes(), Hexes{kWakeupHex});
    StepClock(5);
    Pass();
    // The first write restarts the window, so the second goes in the same pass.
    EXPECT_EQ(Writes(), (Hexes{kWakeupHex, "A1", "B2"}));
}

TEST_F(CommandPassTest, ZeroActiveTimeWritesInTheWakingVisit) {
    m_channel->m_nActiveTime = 0;
    Rtu(2, 60);
    Queue(2, "A1", "cmd");
    Pass();
    EXPECT_EQ(Writes(), (Hexes{kWakeupHex, "A1"}));
    Lines expected{kWakeupLine};
    for (const Message& m : Outcome(2, "A1", "cmd")) {
        expected.push_back(m);
    }
    EXPECT_EQ(m_log.Lines(), expected);
}

// Timings that cannot work as meant still wake an RTU once and send the command after the
// wait; an RTU never heard is asleep whatever the sleep time.
TEST_F(CommandPassTest, TimingsThatCannotWorkWakeOnceAndWriteAfterTheWait) {
    constexpr int kMax = std::numeric_limits<int>::max();
    struct Case {
        int sleep;
        int active;
        bool heard;  // last exchange a minute ago; else never heard
        std::vector<int> writeAt;
    };
    const Case cases[] = {
        {0, 5, true, {5}}, {-3, 5, true, {5}},    {5, 5, true, {5}},
        {3, 5, true, {5}}, {kMax, 5, false, {5}}, {15, kMax, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "SLEEP " << c.sleep << " ACTIVE " << c.active
                                        << (c.heard ? " heard" : " never heard"));
        Restart();
        m_channel->m_nSleepTime = c.sleep;
        m_channel->m_nActiveTime = c.active;
        CRTUState& state = Rtu(2, 60);
        if (!c.heard) {
            state.m_tmLastComm = CTime();
        }
        Queue(2, "A1", "cmd");
        const Timeline timeline = Run(900);
        EXPECT_EQ(timeline.wakeAt, std::vector<int>{0});
        EXPECT_EQ(timeline.writeAt, c.writeAt);
    }
}

TEST_F(CommandPassTest, WrittenCommandStopsLaterPassesAtItsPosition) {
    Rtu(1, 0);
    Rtu(2, 0);
    CZELCommand& head = Queue(1, "A1", "head");
    head.m_nState = CZELCommand::kStateWritten;
    Queue(2, "B2", "behind");
    Pass();
    EXPECT_TRUE(m_port->Writes().empty());

    head.m_nState = 0;
    head.m_tmDue = Now() + CTimeSpan(1);
    CZELCommand& middle = Queue(1, "C3", "middle");
    middle.m_nState = CZELCommand::kStateWritten;
    Queue(2, "D4", "last");
    // head is not due yet; "behind" goes; "middle" stops the pass before "last".
    Pass();
    EXPECT_EQ(Writes(), Hexes{"B2"});
}

TEST_F(CommandPassTest, SuccessfulWriteDoesNotStopThePass) {
    Rtu(4, 0);
    Rtu(5, 0);
    CZELCommand& first = Queue(4, "A1", "first");
    CZELCommand& other = Queue(5, "B2", "other rtu");
    CZELCommand& again = Queue(4, "C3", "same rtu");
    CZELCommand& skip = Queue(4, "D4", "skip if sent");
    skip.m_bSkipIfSent = 1;
    Pass();
    EXPECT_EQ(Writes(), (Hexes{"A1", "B2", "C3"}));
    EXPECT_EQ(first.m_nState, CZELCommand::kStateWritten);
    EXPECT_EQ(other.m_nState, CZELCommand::kStateWritten);
    EXPECT_EQ(again.m_nState, CZELCommand::kStateWritten);
    EXPECT_EQ(skip.m_nState, 0);
    EXPECT_EQ(skip.m_nSendCount, 0);
}

// Each visit reads the clock afresh; a host call that lets time pass closes the window
// for the next command, while the first command's stored times keep its own reading.
TEST_F(CommandPassTest, EachVisitReadsTheClockOnce) {
    const CTime start = Now();
    CRTUState& state = Rtu(4, 0);
    CZELCommand& first = Queue(4, "A1", "first");
    CZELCommand& second = Queue(4, "B2", "second");
    host::Side(*m_channel).SetMessageSink([this](int a, int b, int c, const std::string& text) {
        m_log.Sink()(a, b, c, text);
        if (text == "first") {
            StepClock(4);
        }
    });
    Pass();
    EXPECT_EQ(Writes(), Hexes{"A1"});
    EXPECT_EQ(first.m_tmLastSend, start);
    EXPECT_EQ(state.m_tmLastComm, start);
    EXPECT_EQ(second.m_nSendCount, 0);
}

TEST_F(CommandPassTest, SkipIfSentHoldsBackWithoutWakeup) {
    Rtu(6, 60, false, true);
    CZELCommand& command = Queue(6, "A1", "cmd");
    command.m_bSkipIfSent = 1;
    Pass();
    EXPECT_TRUE(m_port->Writes().empty());
    EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(CommandPassTest, MissingDefinitionOrProtocolStillWakes) {
    for (const bool missingDefinition : {true, false}) {
        SCOPED_TRACE(missingDefinition ? "no definition" : "no protocol");
        Restart();
        m_channel->m_nActiveTime = 0;
        CRTUState& state = Rtu(7, 60);
        CZELCommand& command = Queue(7, "A1", "cmd");
        const CTime due = command.m_tmDue;
        if (missingDefinition) {
            host::RemoveRTUDef(7);
        } else {
            command.m_strProtocolName = "NONE";
        }
        Pass();
        EXPECT_EQ(Writes(), Hexes{kWakeupHex});
        EXPECT_EQ(m_log.Lines(), Lines{kWakeupLine});
        EXPECT_TRUE(state.m_bWakeup);
        EXPECT_EQ(command.m_nState, 0);
        EXPECT_EQ(command.m_nSendCount, 0);
        EXPECT_EQ(command.m_tmDue, due);
        EXPECT_EQ(ToHex(command.m_arrBytes), "A1");
    }
}

TEST_F(CommandPassTest, RtuWithoutStateRecordIsPassedOver) {
    Rtu(1, 0);
    CRTUDef def;
    def.m_nRTU = 9;
    host::PutRTUDef(def);
    CZELCommand& orphan = Queue(9, "99", "orphan");
    Queue(1, "A1", "cmd");
    Pass();
    EXPECT_EQ(Writes(), Hexes{"A1"});
    EXPECT_EQ(orphan.m_nSendCount, 0);
    EXPECT_EQ(orphan.m_nState, 0);
}

TEST_F(CommandPassTest, RebuiltCommandGetsFreshBytesAndTextEachAttempt) {
    int built = 0;
    std::vector<std::uint32_t> params;
    m_build = [&](CExByteArray& b, std::uint32_t param) {
        params.push_back(param);
        ++built;
        const std::uint8_t bytes[] = {0xE0, static_cast<std::uint8_t>(built)};
        b.Add(bytes, 2);
        return "built " + std::to_string(built);
    };
    Rtu(1, 0);
    // Due since long ago: after each attempt it is still due.
    CZELCommand& command = Queue(1, "FF FF FF", "stale", -3600);
    command.m_nType = CZELCommand::kTypeRebuilt;
    command.m_dwParam = 0x12345678;

    Pass();
    command.m_nState = 0;
    StepClock(1);
    Pass();

    EXPECT_EQ(Writes(), (Hexes{"E0 01", "E0 02"}));
    Lines expected = Outcome(1, "E0 01", "built 1");
    for (const Message& m : Outcome(1, "E0 02", "built 2")) {
        expected.push_back(m);
    }
    EXPECT_EQ(m_log.Lines(), expected);
    EXPECT_EQ(command.m_strText, "built 2");
    EXPECT_EQ(params, (std::vector<std::uint32_t>{0x12345678, 0x12345678}));
    EXPECT_EQ(command.m_nSendCount, 2);
}

TEST_F(CommandPassTest, RebuiltCommandWithoutBytesIsDiscarded) {
    m_build = [](CExByteArray&, std::uint32_t) { return std::string("nothing"); };
    Rtu(1, 0);
    Queue(1, "FF", "empty one").m_nType = CZELCommand::kTypeRebuilt;
    Queue(1, "FF", "empty two").m_nType = CZELCommand::kTypeRebuilt;
    CZELCommand& next = Queue(1, "A1", "next");
    Pass();
    EXPECT_EQ(Writes(), Hexes{"A1"});
    EXPECT_EQ(m_log.Lines(), Outcome(1, "A1", "next"));
    ASSERT_EQ(m_channel->m_arrCommand.size(), 1u);
    EXPECT_EQ(m_channel->m_arrCommand[0].get(), &next);
}

TEST_F(CommandPassTest, FailedWriteMarksSuffixAndHandsTheCommandBack) {
    const CTime start = Now();
    CRTUState& state = Rtu(8, 5, true);
    const CTime lastComm = state.m_tmLastComm;
    CZELCommand& command = Queue(8, "A1 B2", "open gate", -60);
    std::vector<CZELCommand*> switched;
    host::testing::SetSwitchHook(*m_channel, [&](CZELCommand* c) { switched.push_back(c); });
    m_port->FailWrites(1);
    Pass();

    const Bytes suffix = FromHex(kFailedSuffixHex);
    const std::string failed(suffix.begin(), suffix.end());
    EXPECT_EQ(m_log.Lines(),
              (Lines{{1, 0, 2, "desc A1 B2" + failed}, {2, 8, 2, "open gate" + failed}}));

    EXPECT_EQ(command.m_nState, CZELCommand::kStateFailed);
    EXPECT_EQ(command.m_nSendCount, 1);
    EXPECT_EQ(command.m_tmLastSend, start);
    EXPECT_EQ(command.m_tmDue, start + CTimeSpan(-60) + CTimeSpan(0, 0, 5, 0));
    EXPECT_EQ(switched, std::vector<CZELCommand*>{&command});
    // Still waking, as before the attempt.
    EXPECT_TRUE(state.m_bWakeup);
    EXPECT_FALSE(state.m_bCmdSent);
    EXPECT_EQ(state.m_tmLastComm, lastComm);
}

TEST_F(CommandPassTest, FailedWakeupIsReportedAndWokeNothing) {
    CRTUState& state = Rtu(8, 60);
    const CTime lastComm = state.m_tmLastComm;
    const CZELCommand& command = Queue(8, "A1", "open gate");
    m_channel->m_nActiveTime = 0;  // a stream that went out would let the command go at once
    m_port->FailWrites(1);
    Pass();
    const Bytes suffix = FromHex(kFailedSuffixHex);
    EXPECT_EQ(m_log.Lines(),
              (Lines{{1, 0, 2, kWakeupLine.text + std::string(suffix.begin(), suffix.end())}}));
    EXPECT_TRUE(m_port->Writes().empty());
    EXPECT_FALSE(state.m_bWakeup);
    EXPECT_EQ(state.m_tmLastComm, lastComm);
    EXPECT_EQ(command.m_nSendCount, 0);

    // A port that goes on refusing is not reported again on every pass.
    m_log.Clear();
    m_port->FailWrites(3);
    for (int i = 0; i < 3; ++i) {
        Pass();
    }
    EXPECT_TRUE(m_log.Lines().empty());

    // The next pass wakes the RTU and, with no wait after the stream, sends the command; a
    // later outage is reported again.
    Pass();
    EXPECT_EQ(Writes(), (Hexes{kWakeupHex, "A1"}));
    EXPECT_EQ(m_log.Lines(), (Lines{kWakeupLine, {1, 0, 2, "desc A1"}, {2, 8, 2, "open gate"}}));
    m_log.Clear();
    state.m_tmLastComm = Now() + CTimeSpan(-60);
    m_channel->m_arrCommand.clear();
    Queue(8, "B2", "close gate");
    m_port->FailWrites(1);
    Pass();
    EXPECT_EQ(m_log.Lines(),
              (Lines{{1, 0, 2, kWakeupLine.text + std::string(suffix.begin(), suffix.end())}}));
}

// A long command's description goes to the host as the protocol made it; bounding the
// line is the host's business.
TEST_F(CommandPassTest, LongCommandIsDescribedWhole) {
    Rtu(8, 0);
    Bytes bytes(64 * 1024);
    std::iota(bytes.begin(), bytes.end(), 0);
    Queue(8, ToHex(bytes), "upload");
    Pass();
    ASSERT_EQ(m_port->Writes().size(), 1U);
    EXPECT_TRUE(m_port->Writes()[0] == bytes);
    EXPECT_EQ(m_log.Lines(), (Lines{{1, 0, 2, "desc " + ToHex(bytes)}, {2, 8, 2, "upload"}}));
}

TEST_F(CommandPassTest, RetryIntervalComesFromTheChannelRecord) {
    struct Case {
        bool record;
        int minutes;
        int expected;
    };
    for (const Case c :
         {Case{true, 12, 12}, Case{true, 0, 0}, Case{true, -3, -3}, Case{false, 12, 5}}) {
        SCOPED_TRACE(testing::Message() << c.record << " " << c.minutes);
        host::ClearChannels();
        if (c.record) {
            PutRecord("", "", c.minutes);
        }
        Restart();
        Rtu(1, 0);
        CZELCommand& command = Queue(1, "A1", "cmd", -30);
        const CTime due = command.m_tmDue;
        Pass();
        EXPECT_EQ(command.m_tmDue, due + CTimeSpan(0, 0, c.expected, 0));
    }
}

// The pass holds a recursive lock: a host call made from it may take the lock again and
// shorten the list without the pass reading past its end.
TEST_F(CommandPassTest, HostCallMayShortenTheListDuringThePass) {
    Rtu(1, 0);
    Queue(1, "A1", "fails");
    Queue(1, "B2", "dropped");
    Queue(1, "C3", "dropped too");
    m_port->FailWrites(1);
    host::testing::SetSwitchHook(*m_channel, [this](CZELCommand*) {
        std::scoped_lock lock(m_channel->m_csCommand);
        m_channel->m_arrCommand.resize(1);
    });
    Pass();
    EXPECT_TRUE(m_port->Writes().empty());
    EXPECT_EQ(m_channel->m_arrCommand.size(), 1u);
}

// A protocol may refer to its definition while it is destroyed, so the definition must
// still be alive then (counted, so that every build sees it, not only the address checker).
TEST_F(CommandPassTest, ProtocolIsDestroyedBeforeItsDefinition) {
    std::vector<std::string> seen;
    host::RegisterProtocol("DEFREADER", [&seen](CRTUDef* def) {
        auto p = std::make_unique<FakeProtocol>();
        p->build = [](CExByteArray& b, std::uint32_t param) {
            if (param != 0) {
                const std::uint8_t byte = 0x42;
                b.Add(&byte, 1);
            }
            return std::string("built");
        };
        const int live = CRTUDef::LiveCount();
        p->destroyed = [def, live, &seen] {
            seen.push_back(CRTUDef::LiveCount() == live ? def->m_strName : "definition gone");
        };
        return std::unique_ptr<CProtocol>(std::move(p));
    });
    Rtu(1, 0);
    for (const std::uint32_t param : {0u, 1u}) {
        auto command = std::make_unique<CZELCommand>();
        command->m_nRTU = 1;
        command->m_nType = CZELCommand::kTypeRebuilt;
        command->m_dwParam = param;
        command->m_strProtocolName = "DEFREADER";
        command->m_tmDue = Now();
        host::Side(*m_channel).QueueCommand(std::move(command));
    }
    Pass();
    EXPECT_EQ(seen, (std::vector<std::string>{"RTU1", "RTU1"}));
    EXPECT_EQ(Writes(), Hexes{"42"});
}

// The look-up a thread keeps must follow states made or cleared since, also when a new
// state may take the address of a cleared one.
TEST(RtuStateLookUp, FollowsStatesMadeAndClearedSinceTheLastOne) {
    host::ClearRTUStates();
    EXPECT_EQ(CRTUState::GetRTUState(41), nullptr);
    CRTUState& made = host::AddRTUState(41);
    EXPECT_EQ(CRTUState::GetRTUState(41), &made);
    host::AddRTUState(42);
    EXPECT_EQ(CRTUState::GetRTUState(41), &made);
    host::ClearRTUStates();
    EXPECT_EQ(CRTUState::GetRTUState(41), nullptr);
    CRTUState& again = host::AddRTUState(41);
    again.m_bWakeup = true;
    CRTUState* seen = CRTUState::GetRTUState(41);
    ASSERT_EQ(seen, &again);
    EXPECT_TRUE(seen->m_bWakeup);
    host::ClearRTUStates();
}

}  // namespace
}  // namespace vztest
