// The host's loop on a channel's own thread: it waits on the port and on queued work,
// wakes for its timed needs, and passes nothing by while it waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Fixture.h"
#include "host/HostSide.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRtu = 7;

class LoopTest : public vztest::ChannelTest {
protected:
    LoopTest() {
        PutRecord("ECHOFRAMES");
        RegisterFake("ECHOFRAMES", [this](vztest::FakeProtocol& p) {
            p.extract = [](const CExByteArray& in, CExByteArray&, CExByteArray& frame) {
                frame.Add(in.GetData(), in.GetSize());
            };
            p.handle = [this](const CExByteArray& frame, CZELAcqThread*) {
                m_bytes += frame.GetSize();
            };
        });
        host::Side(*m_channel).SetPassHook([this] { ++m_passes; });
    }
    ~LoopTest() override {
        m_channel->RequestStop();
        m_channel->Join();
    }

    // Waits (a long deadline: the machine may be loaded) until `done` holds.
    template <class Done>
    static bool WaitFor(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::atomic<int> m_passes{0};
    std::atomic<int> m_bytes{0};
};

TEST_F(LoopTest, IdleChannelWaitsAndWakesOnBytesWorkAndStop) {
    platform::CClock::UseSystemTime();
    ASSERT_TRUE(m_channel->CreateThread());
    ASSERT_TRUE(WaitFor([&] { return m_passes >= 1; }));
    // Idle: at most a pass for a new minute, where a polling loop made dozens.
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(m_passes.load(), 3);

    m_port->QueueRead({0x01, 0x02, 0x03});
    m_port->QueueRead({0x04});
    EXPECT_TRUE(WaitFor([&] { return m_bytes == 4; }));

    const int before = m_passes;
    const std::uint8_t item[] = {0xAA};
    host::Side(*m_channel).QueueRelayItem(item, sizeof item);
    EXPECT_TRUE(WaitFor([&] { return m_passes > before; }));

    const auto asked = std::chrono::steady_clock::now();
    m_channel->RequestStop();
    m_channel->Join();
    // Not a timing goal: a loop that slept until its next minute would take up to 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

TEST_F(LoopTest, CommandPassTimingsStayExactToTheSecond) {
    // A clock second is a quarter of a real one; a wait that overslept by one would show.
    const CTime start(2026, 3, 14, 10, 0, 10);
    platform::CClock::RunFast(start.GetTime(), 4);
    m_channel->m_nSleepTime = 15;
    m_channel->m_nActiveTime = 2;
    host::AddRTUState(kRtu);  // never heard: asleep
    CRTUDef def;
    def.m_nRTU = kRtu;
    host::PutRTUDef(def);
    auto command = std::make_unique<CZELCommand>();
    command->m_nRTU = kRtu;
    command->m_strProtocolName = "ECHOFRAMES";
    command->m_tmDue = start + CTimeSpan(3);
    const std::uint8_t bytes[] = {0xC1, 0xC2};
    command->m_arrBytes.Add(bytes, sizeof bytes);
    CZELCommand* queued = command.get();
    host::Side(*m_channel).QueueCommand(std::move(command));

    ASSERT_TRUE(m_channel->CreateThread());
    ASSERT_TRUE(WaitFor([&] {
        std::scoped_lock lock(m_channel->m_csCommand);
        return queued->m_nState == CZELCommand::kStateWritten;
    }));
    m_channel->RequestStop();
    m_channel->Join();
    // The wake-up stream went out at the due second, the command when the radio listened.
    EXPECT_EQ(queued->m_tmLastSend, start + CTimeSpan(5));
    ASSERT_EQ(m_port->Writes().size(), 2U);
    EXPECT_EQ(vztest::ToHex(m_port->Writes()[1]), "C1 C2");
    const std::vector<vztest::Message> lines = m_log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "send wakeup stream");
    // A pass a clock second at most while the command was due or near it, none between.
    EXPECT_LE(m_passes.load(), 12);
}

}  // namespace
