/*
 * Drives a channel's SendRelayData by hand and checks what it does to three things: the queue of
 * incoming items, the queue of outgoing frames and the port. Items go in through the host side,
 * fake protocols turn them into frames under the relay lock, and each call then tries to write the
 * frame at the front. The fixture class supplies the queueing helpers, the fakes and the expected
 * log lines, and its event list records which fakes ran. Most tests call from one thread; two
 * bring in a second thread to exercise the lock.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "host/HostSide.h"
#include "host/MemoryPort.h"
#include "host/Testing.h"

namespace vztest {
namespace {

// Ends both report lines of a failed write, the hex line and the description line, and also the
// line that reports a dropped frame.
const std::string kFailed = "...\xCA\xA7\xB0\xDC!";

// Relay items in these tests are NUL-terminated texts; the fake relay protocols make one
// frame per item: the protocol's tag byte followed by the item's text.
class RelayTest : public ChannelTest {
protected:
    // The extra byte carries the terminating NUL, so "x" is queued as two bytes. The fakes read an
    // item as a C string and would run past its end without it.
    void QueueItem(const std::string& text) {
        host::Side(*m_channel).QueueRelayItem(text.c_str(), text.size() + 1);
    }

    // Places a frame straight into the outgoing queue, bypassing conversion. It does not take the
    // relay lock, so call it only while no other thread is using the channel.
    void PushFrame(const std::string& hex, const std::string& desc) {
        auto frame = std::make_unique<RelayFrame>();
        frame->m_arrData = FromHex(hex);
        frame->m_strDesc = desc;
        m_channel->m_arrRelayOut.push_back(std::move(frame));
    }

    // Registers a relay protocol that appends its events to m_events.
    void RegisterRelay(const std::string& name, std::uint8_t tag) {
        // The callbacks copy the name and tag, since they run long after this method has returned,
        // but they hold the fixture by pointer.
        RegisterFake(name, [this, name, tag](FakeProtocol& p) {
            p.relay = [this, name, tag](CRelayFrameList& out, const CRelayItemList& in, int n) {
                std::string seen;
                for (void* item : in) {
                    const std::string text = static_cast<const char*>(item);
                    seen += " " + text;
                    auto frame = std::make_unique<RelayFrame>();
                    frame->m_arrData.push_back(tag);
                    frame->m_arrData.insert(frame->m_arrData.end(), text.begin(), text.end());
                    frame->m_strDesc = name + ":" + text;
                    out.push_back(std::move(frame));
                }
                // One event per conversion call, not per item: items "a" and "b" handed to R1 with
                // n 12 give "R1 n=12 a b".
                m_events.push_back(name + " n=" + std::to_string(n) + seen);
                // This text must not reach the log. The list-order test returns it from two
                // protocols and still expects exactly two lines per frame.
                return std::string("dropped");
            };
            p.destroyed = [this, name] { m_events.push_back(name + " destroyed"); };
        });
    }

    // True when another thread can take the relay lock right now.
    bool RelayLockFree() {
        // The probe needs a thread of its own: a try_lock by the thread that already holds the
        // lock is undefined for a plain mutex and succeeds for a recursive one. Waiting on get()
        // makes the answer available before the caller moves on.
        return std::async(std::launch::async,
                          [this] {
                              if (!m_channel->m_csRelay.try_lock()) {
                                  return false;
                              }
                              m_channel->m_csRelay.unlock();
                              return true;
                          })
            .get();
    }

    // Gives the port's whole record, so expectations built on it accumulate over the calls of a
    // test.
    std::vector<std::string> WritesHex() const {
        std::vector<std::string> out;
        for (const Bytes& w : m_port->Writes()) {
            out.push_back(ToHex(w));
        }
        return out;
    }

    // One write attempt is reported as two messages, the bytes first and the description second.
    // Sent("30", "two") gives {1, 0, 2, "30"} and {2, 0, 0, "two"}; a suffix is added to both
    // texts.
    static std::vector<Message> Sent(const std::string& hex, const std::string& desc,
                                     const std::string& suffix = "") {
        return {{1, 0, 2, hex + suffix}, {2, 0, 0, desc + suffix}};
    }

    std::vector<std::string> m_events;
};

TEST_F(RelayTest, BothListsEmptyDoesNothingButTakeTheLock) {
    m_channel->SendRelayData();
    EXPECT_EQ(host::testing::ChannelLookupCount(), 0);
    EXPECT_TRUE(m_log.Lines().empty());
    EXPECT_TRUE(m_port->Writes().empty());
    EXPECT_TRUE(RelayLockFree());

    // While a host thread holds the lock, the call waits for it.
    std::atomic<bool> done{false};
    // Declared outside the locked block because the join has to come after the lock is released;
    // joining inside would deadlock.
    std::thread caller;
    {
        std::scoped_lock lock(m_channel->m_csRelay);
        caller = std::thread([&] {
            m_channel->SendRelayData();
            done = true;
        });
        // Leaves a call that ignored the lock enough time to finish and set the flag.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done);
    }
    caller.join();
    EXPECT_TRUE(done);
}

// Items that no protocol turns into frames are released and dropped; only a frame that
// was already waiting goes out.
TEST_F(RelayTest, ItemsWithoutRelayProtocolsAreReleased) {
    struct Case {
        const char* name;
        bool record;
        const char* relay;
    };
    // R1 is registered in all rounds but no record leads to it: the record is absent, lists
    // nothing, or names other protocols.
    const Case cases[] = {
        {"no channel record", false, "R1"},
        {"empty relay list", true, ""},
        {"separators only", true, " ,; \t"},
        {"no protocol of that name", true, "Missing, Other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round expects a lookup count of exactly 1, so the host state has to start afresh.
        // Writes are compared with a count taken before the call instead.
        ResetHost();
        m_log.Clear();
        m_events.clear();
        RegisterRelay("R1", 0xA1);
        if (c.record) {
            PutRecord("", c.relay);
        }
        const auto writesBefore = m_port->Writes().size();
        PushFrame("7E 01 02", "waiting");
        QueueItem("x");
        QueueItem("y");

        m_channel->SendRelayData();
        EXPECT_TRUE(m_channel->m_arrRelayIn.empty());
        EXPECT_TRUE(m_channel->m_arrRelayOut.empty());
        EXPECT_TRUE(m_events.empty());
        // Two items still cost a single record lookup.
        EXPECT_EQ(host::testing::ChannelLookupCount(), 1);
        EXPECT_EQ(m_log.Lines(), Sent("7E 01 02", "waiting"));
        ASSERT_EQ(m_port->Writes().size(), writesBefore + 1);
        EXPECT_EQ(ToHex(m_port->Writes().back()), "7E 01 02");
    }
}

TEST_F(RelayTest, WaitingFramesGoOnePerCallInOrderWithoutWakeupOrStateQuery) {
    PushFrame("01 02 03", "first");
    PushFrame("", "empty");
    PushFrame("FF 00", "third");

    // The port's record after each call. The empty frame counts as a write of its own and shows up
    // as an empty string.
    const std::vector<std::vector<std::string>> writes = {
        {"01 02 03"}, {"01 02 03", ""}, {"01 02 03", "", "FF 00"}};
    std::vector<Message> lines;
    const std::vector<std::vector<Message>> sent = {Sent("01 02 03", "first"), Sent("", "empty"),
                                                    Sent("FF 00", "third")};
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        m_channel->SendRelayData();
        lines.insert(lines.end(), sent[i].begin(), sent[i].end());
        EXPECT_EQ(WritesHex(), writes[i]);
        EXPECT_EQ(m_log.Lines(), lines);
        // Three frames leave 2, 1 and 0 waiting after the successive calls.
        EXPECT_EQ(m_channel->m_arrRelayOut.size(), writes.size() - 1 - i);
    }
    // A fourth call finds nothing waiting and adds neither a write nor a log line.
    m_channel->SendRelayData();
    EXPECT_EQ(m_port->Writes().size(), 3u);
    EXPECT_EQ(m_log.Lines().size(), 6u);
    EXPECT_EQ(m_port->StateCount(), 0);
    EXPECT_EQ(host::testing::ChannelLookupCount(), 0);
}

// The conversion runs under the relay lock, the transmit step without it; frames made in
// a call are sent by that call.
TEST_F(RelayTest, FramesMadeInACallGoOutInThatCall) {
    PutRecord("", "R1");
    bool lockedDuringBuild = false;
    RegisterFake("R1", [&](FakeProtocol& p) {
        p.relay = [&](CRelayFrameList& out, const CRelayItemList& in, int) {
            // Probed from inside the conversion: if another thread cannot take the lock,
            // SendRelayData is holding it.
            lockedDuringBuild = !RelayLockFree();
            for (void* item : in) {
                auto frame = std::make_unique<RelayFrame>();
                frame->m_arrData = FromHex(static_cast<const char*>(item));
                frame->m_strDesc = "relay";
                out.push_back(std::move(frame));
            }
            return std::string();
        };
    });
    std::vector<bool> freeWhileReporting;
    host::Side(*m_channel).SetMessageSink([&](int, int, int, const std::string&) {
        freeWhileReporting.push_back(RelayLockFree());
    });
    QueueItem("AA 01");
    QueueItem("BB 02");

    m_channel->SendRelayData();
    EXPECT_TRUE(lockedDuringBuild);
    // Two entries because one frame went out, and a frame is reported in two messages.
    EXPECT_EQ(freeWhileReporting, std::vector<bool>({true, true}));
    EXPECT_TRUE(m_channel->m_arrRelayIn.empty());
    EXPECT_EQ(WritesHex(), std::vector<std::string>({"AA 01"}));
    // Both items were converted by the first call, but a call sends only one frame, so the second
    // waits.
    ASSERT_EQ(m_channel->m_arrRelayOut.size(), 1u);

    m_channel->SendRelayData();
    EXPECT_EQ(WritesHex(), std::vector<std::string>({"AA 01", "BB 02"}));
    EXPECT_TRUE(m_channel->m_arrRelayOut.empty());
    // The second call had no items to convert and so did not look up the record again.
    EXPECT_EQ(host::testing::ChannelLookupCount(), 1);
}

TEST_F(RelayTest, EmptyInputSkipsTheRecordAndSendsTheFirstWaitingFrame) {
    // The record and protocol are usable here, so the zero lookup count and the empty event list
    // show that they were not consulted.
    PutRecord("", "R1");
    RegisterRelay("R1", 0xA1);
    PushFrame("10 20", "one");
    PushFrame("30", "two");

    m_channel->SendRelayData();
    EXPECT_EQ(host::testing::ChannelLookupCount(), 0);
    EXPECT_TRUE(m_events.empty());
    EXPECT_EQ(WritesHex(), std::vector<std::string>({"10 20"}));
    EXPECT_EQ(m_log.Lines(), Sent("10 20", "one"));
    EXPECT_EQ(m_channel->m_arrRelayOut.size(), 1u);
}

TEST_F(RelayTest, EveryListedProtocolSeesTheSameItemsInListOrder) {
    // Mixes two separators and an unknown name, which is passed over. R2 is listed first but
    // registered second, so the result shows that list order decides.
    PutRecord("", "R2;Missing R1");
    RegisterRelay("R1", 0xA1);
    RegisterRelay("R2", 0xB2);
    PushFrame("00", "waiting");
    QueueItem("a");
    QueueItem("b");

    m_channel->SendRelayData();
    // Each protocol object is destroyed before the next one converts, and R1 still gets both items
    // after R2 has had them.
    EXPECT_EQ(m_events, std::vector<std::string>(
                            {"R2 n=12 a b", "R2 destroyed", "R1 n=12 a b", "R1 destroyed"}));
    EXPECT_TRUE(m_channel->m_arrRelayIn.empty());

    // The call above sent the frame that was already waiting. Four of these send the converted
    // frames and the fifth finds the queue empty.
    for (int i = 0; i < 5; ++i) {
        m_channel->SendRelayData();
    }
    // Frames are grouped by protocol, not by item: both of R2's come before R1's. 61 and 62 are
    // the letters a and b behind the tag byte.
    EXPECT_EQ(WritesHex(), std::vector<std::string>({"00", "B2 61", "B2 62", "A1 61", "A1 62"}));
    const std::vector<Message> lines = m_log.Lines();
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[3], (Message{2, 0, 0, "R2:a"}));
    EXPECT_EQ(lines[9], (Message{2, 0, 0, "R1:b"}));
    EXPECT_EQ(host::testing::ChannelLookupCount(), 1);
}

// A failed write is reported as failed and the frame is kept for the next call.
TEST_F(RelayTest, FailedWriteKeepsTheFrameForTheNextCall) {
    struct Case {
        const char* name;
        std::function<void(host::CMemoryPort&)> fail;
    };
    const Case cases[] = {
        {"write fails", [](host::CMemoryPort& p) { p.FailWrites(1); }},
        {"port closed", [](host::CMemoryPort& p) { p.Close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        // The round before leaves "frame two" waiting, which would otherwise go out ahead of this
        // round's frames.
        m_channel->m_arrRelayOut.clear();
        const auto writesBefore = m_port->Writes().size();
        PushFrame("7E 7E 05", "frame one");
        PushFrame("7E 7E 06", "frame two");

        c.fail(*m_port);
        m_channel->SendRelayData();
        EXPECT_EQ(m_log.Lines(), Sent("7E 7E 05", "frame one", kFailed));
        // A refused write is not added to the port's record.
        EXPECT_EQ(m_port->Writes().size(), writesBefore);
        ASSERT_EQ(m_channel->m_arrRelayOut.size(), 2u);
        EXPECT_EQ(m_channel->m_arrRelayOut.front()->m_strDesc, "frame one");

        m_log.Clear();
        // Needed for the closed port; in the other case the single failure has already been used
        // up.
        m_port->Open();
        m_channel->SendRelayData();
        EXPECT_EQ(m_log.Lines(), Sent("7E 7E 05", "frame one"));
        ASSERT_EQ(m_port->Writes().size(), writesBefore + 1);
        EXPECT_EQ(ToHex(m_port->Writes().back()), "7E 7E 05");
        ASSERT_EQ(m_channel->m_arrRelayOut.size(), 1u);
        EXPECT_EQ(m_channel->m_arrRelayOut.front()->m_strDesc, "frame two");
    }
}

TEST_F(RelayTest, WhileThePortIsDownNothingIsWrittenAndTheLossIsReportedOnce) {
    PushFrame("7E 7E 05", "frame one");
    PushFrame("7E 7E 06", "frame two");
    for (int outage = 0; outage < 2; ++outage) {
        SCOPED_TRACE(outage);
        m_log.Clear();
        const auto writesBefore = m_port->Writes().size();
        m_channel->CloseComm();
        // A hundred calls during the outage must neither repeat the report nor use up the frame,
        // which is still at the front when the port returns.
        for (int i = 0; i < 100; ++i) {
            m_channel->SendRelayData();
        }
        EXPECT_EQ(m_port->Writes().size(), writesBefore);
        // The first round ends by sending frame one, so the second outage hits frame two and is
        // reported anew.
        const std::string front = outage == 0 ? "05" : "06";
        const std::string desc = outage == 0 ? "frame one" : "frame two";
        EXPECT_EQ(m_log.Lines(), Sent("7E 7E " + front, desc, kFailed));

        // Back: the kept frame goes out first.
        m_log.Clear();
        m_channel->ReOpenComm();
        m_channel->SendRelayData();
        EXPECT_EQ(WritesHex().back(), "7E 7E " + front);
        EXPECT_EQ(m_log.Lines(), Sent("7E 7E " + front, desc));
    }
    EXPECT_TRUE(m_channel->m_arrRelayOut.empty());
}

TEST_F(RelayTest, LongFrameIsReportedWhole) {
    Bytes bytes(300, 0x7E);
    PushFrame(ToHex(bytes), "long");
    m_channel->SendRelayData();
    EXPECT_EQ(m_port->Writes(), std::vector<Bytes>{bytes});
    EXPECT_EQ(m_log.Lines(), Sent(ToHex(bytes), "long"));
}

// An open port that refuses a frame every time cannot hold the queue: after the bound the
// frame is dropped with one line, and the frame behind it goes.
TEST_F(RelayTest, FrameAnOpenPortKeepsRefusingIsDroppedAndTheNextGoes) {
    PushFrame("7E 7E 05", "frame one");
    PushFrame("7E 7E 06", "frame two");
    constexpr int kBound = CVHFAcq::kRelayWriteAttempts;
    // Exactly as many writes fail as the bound allows, so the first write after the drop succeeds.
    m_port->FailWrites(kBound);
    for (int i = 0; i < kBound; ++i) {
        m_channel->SendRelayData();
    }
    // The refusals are reported once, not per attempt; with the drop line that makes three lines
    // however large the bound is.
    std::vector<Message> expected = Sent("7E 7E 05", "frame one", kFailed);
    expected.push_back(
        {2, 0, 0,
         "frame one (dropped after " + std::to_string(kBound) + " refused writes)" + kFailed});
    EXPECT_EQ(m_log.Lines(), expected);
    ASSERT_EQ(m_channel->m_arrRelayOut.size(), 1u);

    m_log.Clear();
    m_channel->SendRelayData();
    EXPECT_EQ(WritesHex(), std::vector<std::string>{"7E 7E 06"});
    EXPECT_EQ(m_log.Lines(), Sent("7E 7E 06", "frame two"));
    EXPECT_TRUE(m_channel->m_arrRelayOut.empty());
}

// A host thread queues items while the channel's thread converts and transmits them.
TEST_F(RelayTest, ItemsQueuedFromAnotherThreadAllGoOutOnce) {
    PutRecord("", "R1");
    RegisterFake("R1", [](FakeProtocol& p) {
        p.relay = [](CRelayFrameList& out, const CRelayItemList& in, int) {
            for (void* item : in) {
                auto frame = std::make_unique<RelayFrame>();
                frame->m_arrData = ToBytes(std::string(static_cast<const char*>(item)));
                out.push_back(std::move(frame));
            }
            return std::string();
        };
    });
    constexpr int kItems = 200;
    std::atomic<bool> queued{false};
    std::thread host([&] {
        for (int i = 0; i < kItems; ++i) {
            const std::string text = std::to_string(i);
            host::Side(*m_channel).QueueRelayItem(text.c_str(), text.size() + 1);
        }
        queued = true;
    });
    // This thread plays the channel's part. It watches only the flag, because the queues may not
    // be read unlocked while the host thread is still adding items.
    while (!queued) {
        m_channel->SendRelayData();
    }
    host.join();
    // After the join no other thread touches the queues, so they can be read without the lock.
    // Frames remain because calls send one each, while one conversion may take in many items.
    while (!m_channel->m_arrRelayIn.empty() || !m_channel->m_arrRelayOut.empty()) {
        m_channel->SendRelayData();
    }

    const auto writes = m_port->Writes();
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) {
        // Checks order as well as count: write 17 must be the text "17", so a lost, doubled or
        // overtaken item shows up.
        EXPECT_EQ(writes[i], ToBytes(std::to_string(i)));
    }
}

}  // namespace
}  // namespace vztest
