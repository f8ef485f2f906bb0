// Many host threads against running channels: eight threads queue commands and relay items
// under the host's locks while two channel threads run their passes, in test mode with the
// wind and self-report generators, on ports whose writes fail now and then. Run under the
// thread sanitizer (make test-tsan) this shows the locking; in every build it shows that
// nothing queued is lost, doubled or left unreleased.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "host/HostSide.h"
#include "host/MemoryPort.h"
#include "host/Testing.h"
#include "host/protocols/Decoded.h"
#include "vhf/testmode/Envelope.h"

namespace {

using vztest::Bytes;

constexpr int kQueueThreads = 8;
constexpr int kItemsPerThread = 400;  // commands, and as many relay items, per thread
constexpr auto kTimeLimit = std::chrono::seconds(10);

// Tags at the front of the bytes the test writes, so the port's record can be sorted.
constexpr std::uint8_t kCommandTag = 0xC0;
constexpr std::uint8_t kRelayTag = 0xA0;
// Station and function of the frames the far end sends (the generators use others).
constexpr std::uint16_t kFeedStation = 0x4242;
constexpr std::uint8_t kFeedFunction = 0x55;

Bytes Tagged(std::uint8_t tag, std::uint32_t id) {
    return {tag, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
}

std::uint32_t IdOf(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The relay protocol: records every item it is handed and makes one frame of each.
struct RelaySeen {
    std::mutex mutex;
    std::multiset<std::uint32_t> items;
};

class RecordingRelay : public CProtocol {
public:
    explicit RecordingRelay(RelaySeen& seen) : m_seen(seen) {}
    std::string BuildRelayFrames(CRelayFrameList& out, const CRelayItemList& in, int) override {
        std::scoped_lock lock(m_seen.mutex);
        for (const void* item : in) {
            const std::uint32_t id = IdOf(static_cast<const std::uint8_t*>(item));
            m_seen.items.insert(id);
            auto frame = std::make_unique<RelayFrame>();
            frame->m_arrData = Tagged(kRelayTag, id);
            frame->m_strDesc = "relay";
            out.push_back(std::move(frame));
        }
        return {};
    }

private:
    RelaySeen& m_seen;
};

// What the host saw of one channel's commands, touched on the channel's thread only while
// it runs and read by the test after it stopped.
struct CommandLedger {
    std::vector<std::uint32_t> written;   // retired in state 4
    std::vector<std::uint32_t> switched;  // handed back by SwitchCommand
    std::vector<std::uint32_t> failed;    // retired in state 3
};

struct Channel {
    std::unique_ptr<CVHFAcq> acq;
    host::CMemoryPort* port = nullptr;
    CommandLedger ledger;
    std::vector<int> rtus;
    std::atomic<int> feeds{0};
    std::atomic<int> handedBack{0};  // the ledger's switched count, for other threads
};

std::uint32_t CommandId(const CZELCommand& command) {
    return IdOf(command.m_arrBytes.GetData() + 1);
}

class StressTest : public vztest::ChannelTest {
protected:
    StressTest() {
        m_channel.reset();  // the fixture's own channel is not used here
        hostproto::RegisterHostProtocols();
        host::RegisterProtocol("RELAYREC", [this](CRTUDef*) {
            return std::unique_ptr<CProtocol>(std::make_unique<RecordingRelay>(m_relaySeen));
        });
        hostproto::SetFrameSink([this](const hostproto::DecodedFrame& frame) {
            std::scoped_lock lock(m_framesMutex);
            ++m_frames[{frame.channel, frame.function.value_or(-1)}];
        });
    }
    ~StressTest() override {
        // A failed check may leave channels running: stop them before they are destroyed.
        for (const auto& channel : m_channels) {
            channel->acq->RequestStop();
            channel->acq->Join();
        }
        m_channels.clear();
        hostproto::SetFrameSink(nullptr);
    }

    void AddChannel(int number, const std::string& param, std::vector<int> rtus) {
        auto channel = std::make_unique<Channel>();
        channel->acq.reset(static_cast<CVHFAcq*>(CVHFAcq::CreateNew(nullptr)));
        CVHFAcq& acq = *channel->acq;
        acq.m_nChannel = number;
        acq.m_strChannel = "VHF" + std::to_string(number);
        CCommChannel record;
        record.m_nChannel = number;
        record.m_strName = acq.m_strChannel;
        record.m_strProtocols = "BIN";
        record.m_strRelayProtocols = "RELAYREC";
        record.m_strParam = param;
        host::PutChannel(record);
        auto port = std::make_unique<host::CMemoryPort>();
        channel->port = port.get();
        host::Side(acq).SetPort(std::move(port));
        host::Side(acq).SetPollInterval(std::chrono::milliseconds(0));
        host::Side(acq).SetMessageSink([](int, int, int, const std::string&) {});
        for (int rtu : rtus) {
            host::AddRTUState(rtu);
            CRTUDef def;
            def.m_nRTU = rtu;
            host::PutRTUDef(def);
        }
        channel->rtus = std::move(rtus);
        Channel* raw = channel.get();
        host::testing::SetSwitchHook(acq, [raw](CZELCommand* command) {
            raw->ledger.switched.push_back(CommandId(*command));
            raw->handedBack.fetch_add(1);
        });
        host::Side(acq).SetPassHook([raw] { Retire(*raw); });
        ASSERT_TRUE(acq.Initialize());
        m_channels.push_back(std::move(channel));
    }

    // The host's side of the queue: what was written or failed leaves it after the pass.
    static void Retire(Channel& channel) {
        std::scoped_lock lock(channel.acq->m_csCommand);
        std::erase_if(channel.acq->m_arrCommand, [&](const std::unique_ptr<CZELCommand>& command) {
            if (command->m_nState == CZELCommand::kStateWritten) {
                channel.ledger.written.push_back(CommandId(*command));
                return true;
            }
            if (command->m_nState == CZELCommand::kStateFailed) {
                channel.ledger.failed.push_back(CommandId(*command));
                return true;
            }
            return false;
        });
    }

    static std::unique_ptr<CZELCommand> MakeCommand(int rtu, std::uint32_t id) {
        auto command = std::make_unique<CZELCommand>();
        command->m_nRTU = rtu;
        command->m_strProtocolName = "RAW";
        command->m_tmDue = CTime::GetCurrentTime();
        command->m_strText = "stress";
        const Bytes bytes = Tagged(kCommandTag, id);
        command->m_arrBytes.Add(bytes.data(), static_cast<int>(bytes.size()));
        return command;
    }

    static Bytes FeedFrame(int channel, int sequence) {
        Bytes frame = vhf::testmode::BeginFrame(kFeedStation, kFeedFunction);
        vhf::testmode::PutU16(frame, static_cast<std::uint16_t>(channel));
        vhf::testmode::PutU32(frame, static_cast<std::uint32_t>(sequence));
        vhf::testmode::CloseFrame(frame);
        return frame;
    }

    int Frames(int channel, int function) {
        std::scoped_lock lock(m_framesMutex);
        return m_frames[{channel, function}];
    }

    std::vector<std::unique_ptr<Channel>> m_channels;
    RelaySeen m_relaySeen;
    std::mutex m_framesMutex;
    std::map<std::pair<int, int>, int> m_frames;
};

TEST_F(StressTest, QueuesFromEightThreadsLoseNothingWhileTwoChannelsRun) {
    const host::testing::RelayItemCounts itemsBefore = host::testing::GetRelayItemCounts();
    // The clock is stepped a minute at a time, so both generators fire every fifth minute.
    platform::CClock::Set(CTime(2026, 3, 14, 10, 0, 0).GetTime());
    AddChannel(1, "SLEEP:15 ACTIVE:0 CMD:3 TEST WIND2", {101, 102, 103});
    AddChannel(2, "SLEEP:15 ACTIVE:0 CMD:3 TEST SELF", {201, 202, 203});
    ASSERT_EQ(m_channels.size(), 2U);
    for (const auto& channel : m_channels) {
        ASSERT_TRUE(channel->acq->CreateThread());
    }

    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    std::atomic<bool> queueing{true};
    // Queued ids per channel; every id is queued once, as a command and as a relay item.
    std::vector<std::vector<std::uint32_t>> commandIds(m_channels.size());
    std::vector<std::vector<std::uint32_t>> relayIds(m_channels.size());
    std::mutex idsMutex;

    std::vector<std::thread> queuers;
    for (int t = 0; t < kQueueThreads; ++t) {
        queuers.emplace_back([&, t] {
            // A command is handed back only after its third failed write, which takes faults
            // timed to its retries: on a loaded machine that may not happen within the first
            // items, so queueing goes on until it has on every channel.
            const auto handedBackEverywhere = [&] {
                return std::all_of(m_channels.begin(), m_channels.end(),
                                   [](const auto& ch) { return ch->handedBack.load() > 0; });
            };
            for (int i = 0; (i < kItemsPerThread || !handedBackEverywhere()) &&
                            std::chrono::steady_clock::now() < deadline;
                 ++i) {
                const std::size_t c = static_cast<std::size_t>(t + i) % m_channels.size();
                Channel& channel = *m_channels[c];
                const auto id = static_cast<std::uint32_t>(i * kQueueThreads + t);
                const int rtu = channel.rtus[static_cast<std::size_t>(i) % channel.rtus.size()];
                host::Side(*channel.acq).QueueCommand(MakeCommand(rtu, id));
                const Bytes item = Tagged(0, id);
                host::Side(*channel.acq).QueueRelayItem(item.data() + 1, 4);
                {
                    std::scoped_lock lock(idsMutex);
                    commandIds[c].push_back(id);
                    relayIds[c].push_back(id);
                }
                // Paced, so that queueing overlaps many passes of the channels.
                if (i % 2 == 1) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    // The far end sends whole frames, the clock moves, and now and then a write fails.
    std::thread world([&] {
        int sequence = 0;
        while (queueing.load() && std::chrono::steady_clock::now() < deadline) {
            for (const auto& channel : m_channels) {
                channel->port->QueueRead(FeedFrame(channel->acq->m_nChannel, sequence));
                channel->feeds.fetch_add(1);
                channel->port->FailWrites(1);
            }
            ++sequence;
            platform::CClock::Step(60);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (std::thread& queuer : queuers) {
        queuer.join();
    }
    // Give the channels a moment to work through what is still queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    queueing.store(false);
    world.join();
    for (const auto& channel : m_channels) {
        channel->acq->RequestStop();
        channel->acq->Join();
    }

    for (std::size_t c = 0; c < m_channels.size(); ++c) {
        Channel& channel = *m_channels[c];
        CVHFAcq& acq = *channel.acq;
        SCOPED_TRACE("channel " + std::to_string(acq.m_nChannel));
        // What is still waiting on the port is read now; the clock no longer moves.
        for (int pass = channel.feeds.load(); pass > 0; --pass) {
            acq.SingleStep();
            Retire(channel);
        }
        acq.SendRelayData();

        std::multiset<std::uint32_t> written;
        std::multiset<std::uint32_t> relayWritten;
        for (const Bytes& write : channel.port->Writes()) {
            if (write.size() == 5 && write[0] == kCommandTag) {
                written.insert(IdOf(&write[1]));
            } else if (write.size() == 5 && write[0] == kRelayTag) {
                relayWritten.insert(IdOf(&write[1]));
            }
        }

        // Commands: each written once (and then retired), or failed and handed back, or
        // still queued; never two of these.
        std::multiset<std::uint32_t> accounted(channel.ledger.written.begin(),
                                               channel.ledger.written.end());
        EXPECT_EQ(accounted, written);
        EXPECT_EQ(std::multiset<std::uint32_t>(channel.ledger.switched.begin(),
                                               channel.ledger.switched.end()),
                  std::multiset<std::uint32_t>(channel.ledger.failed.begin(),
                                               channel.ledger.failed.end()));
        accounted.insert(channel.ledger.switched.begin(), channel.ledger.switched.end());
        {
            std::scoped_lock lock(acq.m_csCommand);
            for (const auto& command : acq.m_arrCommand) {
                EXPECT_NE(command->m_nState, CZELCommand::kStateWritten);
                accounted.insert(CommandId(*command));
            }
        }
        EXPECT_EQ(accounted,
                  std::multiset<std::uint32_t>(commandIds[c].begin(), commandIds[c].end()));
        std::printf(
            "channel %d: %zu commands written, %zu failed, %zu still queued; %zu relay "
            "frames written, %zu waiting; %d frames fed\n",
            acq.m_nChannel, channel.ledger.written.size(), channel.ledger.switched.size(),
            accounted.size() - channel.ledger.written.size() - channel.ledger.switched.size(),
            relayWritten.size(), acq.m_arrRelayOut.size(), channel.feeds.load());
        EXPECT_FALSE(channel.ledger.written.empty());
        // Which write a failure hits (command, wake-up stream or relay frame) depends on
        // how the threads interleave; that some write failed does not.
        EXPECT_GT(channel.port->FailedWriteCount(), 0) << "no write failed: the fault went unused";
        EXPECT_FALSE(channel.ledger.switched.empty()) << "no command was handed back";

        // Relay items: each handed to the protocol exactly once; its frame written at most
        // once, the rest still waiting in order.
        std::multiset<std::uint32_t> relayAccounted = relayWritten;
        EXPECT_TRUE(acq.m_arrRelayIn.empty());
        for (const auto& frame : acq.m_arrRelayOut) {
            relayAccounted.insert(IdOf(&frame->m_arrData[1]));
        }
        EXPECT_EQ(relayAccounted,
                  std::multiset<std::uint32_t>(relayIds[c].begin(), relayIds[c].end()));
    }
    {
        // Across both channels the protocol saw every queued item once.
        std::multiset<std::uint32_t> queued;
        for (const auto& ids : relayIds) {
            queued.insert(ids.begin(), ids.end());
        }
        std::scoped_lock lock(m_relaySeen.mutex);
        EXPECT_EQ(m_relaySeen.items, queued);
    }

    // Every frame the far end sent was decoded on its own channel, next to the generators'.
    for (const auto& channel : m_channels) {
        EXPECT_EQ(Frames(channel->acq->m_nChannel, kFeedFunction), channel->feeds.load());
    }
    EXPECT_GT(Frames(1, 0x3A), 0) << "wind generator";
    EXPECT_GT(Frames(2, 0x2A), 0) << "self-report generator";
    for (const auto& channel : m_channels) {
        EXPECT_EQ(host::Side(*channel->acq).Rejects().Get("BIN"), host::RejectCounts{})
            << "channel " << channel->acq->m_nChannel;
    }

    m_channels.clear();
    const host::testing::RelayItemCounts itemsAfter = host::testing::GetRelayItemCounts();
    EXPECT_EQ(itemsAfter.allocated - itemsBefore.allocated,
              itemsAfter.released - itemsBefore.released);
    std::size_t queuedItems = 0;
    for (const auto& ids : relayIds) {
        queuedItems += ids.size();
    }
    EXPECT_EQ(itemsAfter.allocated - itemsBefore.allocated, queuedItems);
}

}  // namespace
