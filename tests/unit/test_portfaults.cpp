// A channel whose device vanishes and comes back, a hundred times, over a real kernel tty
// (a pseudo-terminal behind a device link, as udev makes them) and over TCP. Every cycle
// the far end sends the start of a frame, the device goes, the channel's writes fail, the
// device comes back and the far end sends the rest: the frame is decoded, what failed is
// sent or handed back, and no descriptor is left open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <thread>

#include "FdIo.h"
#include "Fixture.h"
#include "host/HostSide.h"
#include "host/SerialPort.h"
#include "host/TcpPort.h"
#include "host/Testing.h"
#include "host/protocols/Decoded.h"
#include "vhf/testmode/Envelope.h"

namespace {

using vztest::Bytes;
using vztest::ListenLoopback;
using vztest::OpenFdCount;
using vztest::ReadFd;
using vztest::ToHex;
using vztest::WaitReadable;
using vztest::WriteAll;

constexpr int kCycles = 100;
constexpr auto kDeadline = std::chrono::seconds(3);
constexpr int kRtu = 7;
const std::string kFailed = "...\xCA\xA7\xB0\xDC!";

// The device: a pseudo-terminal whose master plays the radio, reached through a link that
// exists only while the device is there.
class LinkedPty {
public:
    explicit LinkedPty(std::filesystem::path link) : m_link(std::move(link)) {
        int slave = -1;
        char name[128] = {};
        if (::openpty(&m_master, &slave, name, nullptr, nullptr) != 0) {
            return;
        }
        // Only the channel keeps the slave open, so closing the master hangs it up.
        ::close(slave);
        std::filesystem::create_symlink(name, m_link);
    }
    ~LinkedPty() { Vanish(); }
    LinkedPty(const LinkedPty&) = delete;
    LinkedPty& operator=(const LinkedPty&) = delete;

    bool Ok() const { return m_master >= 0; }
    int FarEnd() const { return m_master; }
    // The link goes first: the terminal's own name may be another process's as soon as it
    // is closed.
    void Vanish() {
        if (m_master >= 0) {
            std::error_code ec;
            std::filesystem::remove(m_link, ec);
            ::close(m_master);
            m_master = -1;
        }
    }

private:
    std::filesystem::path m_link;
    int m_master = -1;
};

// A TCP serial server on 127.0.0.1 that can go away and return on the same port number.
class Server {
public:
    Server() { Start(0); }
    ~Server() { Vanish(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool Start(std::uint16_t port) {
        m_listen = ListenLoopback(port);
        if (m_listen < 0) {
            Vanish();
            return false;
        }
        m_port = port;
        return true;
    }
    std::uint16_t Port() const { return m_port; }
    // The channel's connection; -1 when none came in time.
    int Accept() {
        if (m_client < 0 && WaitReadable(m_listen, std::chrono::milliseconds(3000))) {
            m_client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        }
        return m_client;
    }
    // Resets the connection (so the channel's next write fails at once) and stops listening.
    void Vanish() {
        if (m_client >= 0) {
            const linger reset{1, 0};
            ::setsockopt(m_client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(m_client);
            m_client = -1;
        }
        if (m_listen >= 0) {
            ::close(m_listen);
            m_listen = -1;
        }
    }

private:
    int m_listen = -1;
    int m_client = -1;
    std::uint16_t m_port = 0;
};

class PortFaultTest : public vztest::ChannelTest {
protected:
    PortFaultTest() {
        hostproto::RegisterHostProtocols();
        hostproto::SetFrameSink(
            [this](const hostproto::DecodedFrame& frame) { m_decoded.push_back(frame.bytes); });
        RegisterFake("ECHO", [](vztest::FakeProtocol& p) {
            p.relay = [](CRelayFrameList& out, const CRelayItemList& in, int) {
                for (const void* item : in) {
                    auto frame = std::make_unique<RelayFrame>();
                    const auto* bytes = static_cast<const std::uint8_t*>(item);
                    frame->m_arrData.assign(bytes, bytes + 2);
                    frame->m_strDesc = "echo";
                    out.push_back(std::move(frame));
                }
                return std::string();
            };
        });
        PutRecord("BIN", "ECHO");
        host::AddRTUState(kRtu);
        CRTUDef def;
        def.m_nRTU = kRtu;
        host::PutRTUDef(def);
        m_channel->m_nActiveTime = 0;
        host::Side(*m_channel).SetReopenInterval(std::chrono::milliseconds(0));
        host::testing::SetSwitchHook(*m_channel, [this](CZELCommand*) { ++m_switched; });
    }
    ~PortFaultTest() override { hostproto::SetFrameSink(nullptr); }

    // One turn of the host's loop; what was written or failed leaves the queue after it.
    void Pass() {
        m_channel->SingleStep();
        m_channel->SendRelayData();
        std::scoped_lock lock(m_channel->m_csCommand);
        std::erase_if(m_channel->m_arrCommand, [](const auto& c) {
            return c->m_nState == CZELCommand::kStateFailed ||
                   c->m_nState == CZELCommand::kStateWritten;
        });
    }
    template <class Done>
    bool PassUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            Pass();
            if (!done()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return true;
    }

    static Bytes Frame(int cycle) {
        Bytes frame = vhf::testmode::BeginFrame(static_cast<std::uint16_t>(cycle), 0x55);
        vhf::testmode::PutU32(frame, 0xC0FFEE00u + static_cast<std::uint32_t>(cycle));
        vhf::testmode::CloseFrame(frame);
        return frame;
    }
    static Bytes Command(int cycle) { return {0xC1, 0xC2, static_cast<std::uint8_t>(cycle)}; }
    static Bytes Relay(int cycle) { return {0xA0, static_cast<std::uint8_t>(cycle)}; }
    // What a cycle's work puts on the line once the device is back: the wake-up stream, the
    // command and the kept relay frame.
    static Bytes Retried(int cycle) {
        Bytes bytes(20);
        std::iota(bytes.begin(), bytes.end(), 0);
        const Bytes command = Command(cycle);
        const Bytes relay = Relay(cycle);
        bytes.insert(bytes.end(), command.begin(), command.end());
        bytes.insert(bytes.end(), relay.begin(), relay.end());
        return bytes;
    }

    void QueueWork(int cycle) {
        auto command = std::make_unique<CZELCommand>();
        command->m_nRTU = kRtu;
        command->m_strProtocolName = "RAW";
        command->m_tmDue = CTime::GetCurrentTime();
        command->m_strText = "command " + std::to_string(cycle);
        const Bytes bytes = Command(cycle);
        command->m_arrBytes.Add(bytes.data(), static_cast<int>(bytes.size()));
        host::Side(*m_channel).QueueCommand(std::move(command));
        const Bytes item = Relay(cycle);
        host::Side(*m_channel).QueueRelayItem(item.data(), item.size());
    }

    int Queued() {
        std::scoped_lock lock(m_channel->m_csCommand);
        return static_cast<int>(m_channel->m_arrCommand.size());
    }

    // Bytes of the start of this cycle's frame, 1 to 13 of its 14.
    static std::size_t Split(int cycle) { return 1 + static_cast<std::size_t>(cycle) % 13; }

    // Writes the rest of the last cycle's frame and the start of this one's to the far end,
    // and waits until the last frame is decoded and the start is held in the buffer.
    void SendAcrossTheCut(int far, int cycle) {
        const Bytes frame = Frame(cycle);
        Bytes sent;
        if (cycle > 0) {
            const Bytes last = Frame(cycle - 1);
            sent.assign(last.begin() + static_cast<long>(Split(cycle - 1)), last.end());
        }
        sent.insert(sent.end(), frame.begin(), frame.begin() + static_cast<long>(Split(cycle)));
        WriteAll(far, sent);
        ASSERT_TRUE(PassUntil([&] {
            return m_decoded.size() == static_cast<std::size_t>(cycle) &&
                   m_channel->m_arrRecv.GetSize() == static_cast<int>(Split(cycle));
        })) << "decoded "
            << m_decoded.size() << ", buffered " << ToHex(m_channel->m_arrRecv);
        if (cycle > 0) {
            EXPECT_EQ(ToHex(m_decoded.back()), ToHex(Frame(cycle - 1)));
        }
    }

    std::vector<Bytes> m_decoded;
    int m_switched = 0;
};

TEST_F(PortFaultTest, TtyVanishingHundredTimesLosesNoByteAndNoDescriptor) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vz-portfaults-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path link = dir / "ttyVHF";
    host::Side(*m_channel).SetPort(std::make_unique<CSerialPort>(link.string(), 9600));
    const int fds = OpenFdCount();

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        StepClock(60);  // the RTU has gone to sleep again
        LinkedPty device(link);
        ASSERT_TRUE(device.Ok());
        ASSERT_TRUE(PassUntil([&] { return m_channel->m_hComm != -1; }));

        // What failed while the device was away goes out now: the command (after the wake-up
        // stream) and the relay frame kept from the failed write.
        if (cycle > 0) {
            const Bytes expected = Retried(cycle - 1);
            EXPECT_EQ(ToHex(ReadFd(device.FarEnd(), expected.size())), ToHex(expected));
            EXPECT_EQ(Queued(), 0);
        }

        // The rest of the last cycle's frame and the start of this one's.
        const Bytes frame = Frame(cycle);
        ASSERT_NO_FATAL_FAILURE(SendAcrossTheCut(device.FarEnd(), cycle));

        // The device goes. A tty that hung up fails the line-state check, so the command
        // pass sends nothing; the relay step's write fails and keeps its frame.
        device.Vanish();
        QueueWork(cycle);
        m_log.Clear();
        m_channel->SendCommand();
        m_channel->SendRelayData();
        EXPECT_EQ(Queued(), 1);
        const std::vector<vztest::Message> lines = m_log.Lines();
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_EQ(lines[0].text, ToHex(Relay(cycle)) + kFailed);
        EXPECT_EQ(lines[1].text, "echo" + kFailed);

        // The next pass finds the loss; the start of the frame stays buffered.
        ASSERT_TRUE(PassUntil([&] { return m_channel->m_hComm == -1; }));
        Pass();
        EXPECT_EQ(m_channel->m_hComm, -1);
        EXPECT_EQ(ToHex(m_channel->m_arrRecv),
                  ToHex(Bytes(frame.begin(), frame.begin() + static_cast<long>(Split(cycle)))));
    }
    EXPECT_EQ(m_decoded.size(), static_cast<std::size_t>(kCycles - 1));
    EXPECT_EQ(m_switched, 0);
    EXPECT_EQ(OpenFdCount(), fds);
    std::filesystem::remove_all(dir);
}

TEST_F(PortFaultTest, ServerVanishingHundredTimesLosesNoByteAndNoDescriptor) {
    const int fds = OpenFdCount();
    Server server;
    const std::uint16_t number = server.Port();
    ASSERT_NE(number, 0);
    host::Side(*m_channel).SetPort(std::make_unique<CTcpPort>("127.0.0.1", std::to_string(number)));

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        StepClock(60);
        if (cycle > 0) {
            ASSERT_TRUE(server.Start(number));
        }
        ASSERT_TRUE(PassUntil([&] { return m_channel->m_hComm != -1; }));
        const int far = server.Accept();
        ASSERT_GE(far, 0);

        // The command, woken for again, and the relay frame kept from its failed write.
        if (cycle > 0) {
            const Bytes expected = Retried(cycle - 1);
            EXPECT_EQ(ToHex(ReadFd(far, expected.size())), ToHex(expected));
            EXPECT_EQ(Queued(), 0);
        }

        const Bytes frame = Frame(cycle);
        ASSERT_NO_FATAL_FAILURE(SendAcrossTheCut(far, cycle));

        // The server resets the connection and goes. The wake-up stream's write fails, so
        // the command waits, untried; the relay frame's write fails and is kept.
        server.Vanish();
        pollfd p{m_channel->m_hComm, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 3000), 1);
        StepClock(60);  // asleep again since the last command
        QueueWork(cycle);
        m_log.Clear();
        m_channel->SendCommand();
        m_channel->SendRelayData();
        {
            std::scoped_lock lock(m_channel->m_csCommand);
            ASSERT_EQ(m_channel->m_arrCommand.size(), 1U);
            EXPECT_EQ(m_channel->m_arrCommand[0]->m_nSendCount, 0);
        }
        const std::vector<vztest::Message> lines = m_log.Lines();
        ASSERT_EQ(lines.size(), 3U);  // the wake-up, the relay's two
        EXPECT_EQ(lines[0].text, "send wakeup stream" + kFailed);
        EXPECT_EQ(lines[1].text, ToHex(Relay(cycle)) + kFailed);
        EXPECT_EQ(lines[2].text, "echo" + kFailed);

        ASSERT_TRUE(PassUntil([&] { return m_channel->m_hComm == -1; }));
        Pass();
        EXPECT_EQ(m_channel->m_hComm, -1);
        EXPECT_EQ(Queued(), 1);
        EXPECT_EQ(ToHex(m_channel->m_arrRecv),
                  ToHex(Bytes(frame.begin(), frame.begin() + static_cast<long>(Split(cycle)))));
    }
    EXPECT_EQ(m_decoded.size(), static_cast<std::size_t>(kCycles - 1));
    EXPECT_EQ(m_switched, 0);
    EXPECT_EQ(OpenFdCount(), fds);
}

// What a port delivered just before it was lost is decoded, though nothing follows it: a
// server sends frames and closes, and the channel's last read brings the bytes and the
// loss together. (A tty that hangs up is no such case: the kernel discards what the
// program had not read by then.)
TEST_F(PortFaultTest, BytesDeliveredJustBeforeALossAreDecoded) {
    constexpr int kFrames = 30;
    Bytes stream;
    for (int i = 0; i < kFrames; ++i) {
        const Bytes frame = Frame(i);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    std::uint16_t number = 0;
    const int listener = ListenLoopback(number);
    ASSERT_GE(listener, 0);
    host::Side(*m_channel).SetPort(std::make_unique<CTcpPort>("127.0.0.1", std::to_string(number)));
    ASSERT_TRUE(PassUntil([&] { return m_channel->m_hComm != -1; }));
    ASSERT_TRUE(WaitReadable(listener, std::chrono::milliseconds(3000)));
    const int far = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(far, 0);
    WriteAll(far, stream);
    ::close(far);
    ::close(listener);
    pollfd p{m_channel->m_hComm, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);

    Pass();
    EXPECT_EQ(m_channel->m_hComm, -1);
    EXPECT_EQ(m_decoded.size(), static_cast<std::size_t>(kFrames));
    EXPECT_TRUE(m_channel->m_arrRecv.IsEmpty());
}

}  // namespace
