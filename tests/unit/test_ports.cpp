// The real ports over real kernel objects: a pseudo-terminal pair stands for a serial
// line (the master side is the far end), a listener on 127.0.0.1 for a TCP serial server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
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
#include "host/MemoryPort.h"
#include "host/PortFactory.h"
#include "host/SerialPort.h"
#include "host/TcpPort.h"

using ::testing::HasSubstr;
using vztest::Bytes;
using vztest::ListenLoopback;
using vztest::MessageLog;
using vztest::OpenFdCount;
using vztest::ReadFd;
using vztest::ToBytes;
using vztest::ToHex;
using vztest::WaitReadable;
using vztest::WriteAll;

namespace {

constexpr auto kDeadline = std::chrono::seconds(3);

Bytes AllByteValues() {
    Bytes bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

// Reads from `port` until `into` holds `size` bytes or the deadline passes; false as soon
// as a Read fails.
bool ReadAtLeast(CPort& port, CExByteArray& into, int size) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (into.GetSize() < size && std::chrono::steady_clock::now() < deadline) {
        if (!port.Read(into)) {
            return false;
        }
        if (into.GetSize() < size) {
            WaitReadable(port.Handle(), std::chrono::milliseconds(10));
        }
    }
    return true;
}

// Reads from `port` until a Read fails; false when none did before the deadline.
bool ReadUntilLost(CPort& port, CExByteArray& into) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!port.Read(into)) {
            return true;
        }
        WaitReadable(port.Handle(), std::chrono::milliseconds(10));
    }
    return false;
}

// A pseudo-terminal whose master side plays the device; the slave's name is the port.
class Pty {
public:
    Pty() {
        int slave = -1;
        char name[128] = {};
        if (::openpty(&m_master, &slave, name, nullptr, nullptr) == 0) {
            // Only the port under test keeps the slave open, so closing the master hangs it up.
            ::close(slave);
            m_slave = name;
        }
    }
    ~Pty() { CloseMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool Ok() const { return m_master >= 0; }
    int Master() const { return m_master; }
    const std::string& Slave() const { return m_slave; }
    void CloseMaster() {
        if (m_master >= 0) {
            ::close(m_master);
            m_master = -1;
        }
    }

private:
    int m_master = -1;
    std::string m_slave;
};

// A TCP listener on 127.0.0.1 that can stop and come back on the same port number.
class Listener {
public:
    explicit Listener(std::uint16_t port = 0) { Start(port); }
    ~Listener() {
        CloseClient();
        Stop();
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void Start(std::uint16_t port) {
        m_listen = ListenLoopback(port);
        m_port = port;
    }
    void Stop() {
        if (m_listen >= 0) {
            ::close(m_listen);
            m_listen = -1;
        }
    }
    bool Ok() const { return m_listen >= 0; }
    std::uint16_t Port() const { return m_port; }
    std::string Address() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }

    // The next connection, waited for up to the deadline; -1 when none came.
    int Accept() {
        CloseClient();
        if (WaitReadable(m_listen,
                         std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline))) {
            m_client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        }
        return m_client;
    }
    int Client() const { return m_client; }
    void CloseClient() {
        if (m_client >= 0) {
            ::close(m_client);
            m_client = -1;
        }
    }

private:
    int m_listen = -1;
    int m_client = -1;
    std::uint16_t m_port = 0;
};

// A port number on 127.0.0.1 where nothing listens.
std::uint16_t UnusedPort() {
    Listener probe;
    return probe.Port();
}

}  // namespace

// --- serial tty ---

TEST(SerialPort, CarriesEveryByteValueUnchangedBothWays) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    CSerialPort port(pty.Slave(), 9600);
    ASSERT_TRUE(port.Open()) << port.LastError();
    EXPECT_TRUE(port.IsOpen());
    EXPECT_GE(port.Handle(), 0);
    EXPECT_EQ(port.Describe(), pty.Slave());

    // Control characters (^C, XON/XOFF, CR, LF, EOF, DEL) pass only in raw mode.
    const Bytes all = AllByteValues();
    WriteAll(pty.Master(), all);
    CExByteArray got;
    ASSERT_TRUE(ReadAtLeast(port, got, 256));
    EXPECT_EQ(ToHex(got), ToHex(all));

    ASSERT_TRUE(port.Write(all.data(), all.size())) << port.LastError();
    EXPECT_EQ(ToHex(ReadFd(pty.Master(), 256)), ToHex(all));

    std::uint32_t errors = 7;
    std::uint32_t queued = 7;
    EXPECT_EQ(port.State(errors, queued), 1);
    EXPECT_EQ(errors, 0U);
}

TEST(SerialPort, SetsRawLineAtTheConfiguredRate) {
    const struct {
        int baud;
        speed_t speed;
    } cases[] = {{1200, B1200}, {9600, B9600}, {115200, B115200}, {921600, B921600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        Pty pty;
        ASSERT_TRUE(pty.Ok());
        CSerialPort port(pty.Slave(), c.baud);
        ASSERT_TRUE(port.Open()) << port.LastError();
        termios tio{};
        ASSERT_EQ(::tcgetattr(port.Handle(), &tio), 0);
        EXPECT_EQ(::cfgetospeed(&tio), c.speed);
        EXPECT_EQ(::cfgetispeed(&tio), c.speed);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0U);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0U);
        EXPECT_EQ(tio.c_oflag & OPOST, 0U);
        EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
        const int flags = ::fcntl(port.Handle(), F_GETFD);
        EXPECT_NE(flags & FD_CLOEXEC, 0);
    }
}

TEST(SerialPort, SetsTheConfiguredFramingAndFlowControl) {
    using P = SerialSettings::Parity;
    using F = SerialSettings::Flow;
    const struct {
        SerialSettings settings;
        tcflag_t cflag;  // of CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS
        tcflag_t iflag;  // of IXON | IXOFF | INPCK | IGNPAR
    } cases[] = {
        {{9600, 8, P::None, 1, F::None}, CS8, 0},
        {{9600, 7, P::Even, 1, F::None}, CS7 | PARENB, INPCK | IGNPAR},
        {{9600, 8, P::Odd, 2, F::RtsCts}, CS8 | PARENB | PARODD | CSTOPB | CRTSCTS, INPCK | IGNPAR},
        {{4800, 5, P::None, 2, F::XonXoff}, CS5 | CSTOPB, IXON | IXOFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.Describe());
        termios tio{};
        tio.c_cflag = CS6 | PARENB | CSTOPB | CRTSCTS;  // what a line may have been left with
        tio.c_iflag = IXON | IXANY | INPCK;
        CSerialPort::SetLine(tio, c.settings);
        EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS), c.cflag);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | INPCK | IGNPAR), c.iflag);
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        // A real tty keeps what a pseudo-terminal can: stop bits and flow control.
        Pty pty;
        ASSERT_TRUE(pty.Ok());
        CSerialPort port(pty.Slave(), c.settings);
        ASSERT_TRUE(port.Open()) << port.LastError();
        termios set{};
        ASSERT_EQ(::tcgetattr(port.Handle(), &set), 0);
        EXPECT_EQ(set.c_cflag & (CSTOPB | CRTSCTS), c.cflag & (CSTOPB | CRTSCTS));
        EXPECT_EQ(set.c_iflag & (IXON | IXOFF), c.iflag & (IXON | IXOFF));
    }
}

TEST(SerialPort, SecondOpenOfTheSameDeviceIsRefusedUntilTheFirstCloses) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    CSerialPort first(pty.Slave(), 9600);
    CSerialPort second(pty.Slave(), 9600);
    ASSERT_TRUE(first.Open()) << first.LastError();
    const int fds = OpenFdCount();

    EXPECT_FALSE(second.Open());
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(second.Handle(), -1);
    EXPECT_THAT(second.LastError(), HasSubstr(pty.Slave()));
    EXPECT_THAT(second.LastError(), HasSubstr("in use"));
    EXPECT_EQ(OpenFdCount(), fds);

    first.Close();
    EXPECT_TRUE(second.Open()) << second.LastError();
}

TEST(SerialPort, OpenFailuresNameTheDeviceAndLeaveNothingOpen) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    const struct {
        std::string path;
        int baud;
        const char* reason;
    } cases[] = {
        {"/nonexistent/ttyVZ0", 9600, "No such file"},
        {"/dev/null", 9600, "not a terminal"},
        {pty.Slave(), 12345, "unsupported baud rate 12345"},
        {pty.Slave(), 0, "unsupported baud rate 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const int fds = OpenFdCount();
        CSerialPort port(c.path, c.baud);
        EXPECT_FALSE(port.Open());
        EXPECT_FALSE(port.IsOpen());
        EXPECT_THAT(port.LastError(), HasSubstr(c.path));
        EXPECT_THAT(port.LastError(), HasSubstr(c.reason));
        EXPECT_EQ(OpenFdCount(), fds);
        CExByteArray none;
        EXPECT_FALSE(port.Read(none));
        const std::uint8_t byte = 0x55;
        EXPECT_FALSE(port.Write(&byte, 1));
        std::uint32_t errors = 0;
        std::uint32_t queued = 0;
        EXPECT_EQ(port.State(errors, queued), 0);
    }
}

TEST(SerialPort, ClosedAndReopenedWhileTheDeviceStaysCarriesOn) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    CSerialPort port(pty.Slave(), 19200);
    ASSERT_TRUE(port.Open()) << port.LastError();
    port.Close();
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Handle(), -1);

    ASSERT_TRUE(port.Open()) << port.LastError();
    EXPECT_TRUE(port.Open());
    WriteAll(pty.Master(), ToBytes("again"));
    CExByteArray got;
    ASSERT_TRUE(ReadAtLeast(port, got, 5));
    EXPECT_EQ(ToHex(got), ToHex(ToBytes("again")));
}

TEST(SerialPort, HangUpMakesReadFailAndClosesThePort) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    CSerialPort port(pty.Slave(), 9600);
    ASSERT_TRUE(port.Open()) << port.LastError();
    CExByteArray got;
    EXPECT_TRUE(port.Read(got));
    EXPECT_EQ(got.GetSize(), 0);

    pty.CloseMaster();
    ASSERT_TRUE(ReadUntilLost(port, got));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Handle(), -1);
    EXPECT_THAT(port.LastError(), HasSubstr(pty.Slave() + " lost"));
    EXPECT_FALSE(port.Read(got));
    EXPECT_FALSE(port.Open());
}

TEST(SerialPort, WriteToAHungUpLineFailsWithoutASignal) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    CSerialPort port(pty.Slave(), 9600);
    ASSERT_TRUE(port.Open()) << port.LastError();
    pty.CloseMaster();
    const Bytes bytes = ToBytes("after the line went");
    EXPECT_FALSE(port.Write(bytes.data(), bytes.size()));
    EXPECT_THAT(port.LastError(), HasSubstr("cannot write to " + pty.Slave()));
}

// A frame is never left half-sent on a live line: a write that runs out of time after
// part of it went out takes the line for lost; one that could send nothing leaves it open.
TEST(SerialPort, WriteGivesUpWhenTheFarEndNeverReads) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    // The fastest rate, so that the time the bytes need at it is short.
    CSerialPort port(pty.Slave(), 4000000);
    ASSERT_TRUE(port.Open()) << port.LastError();
    const Bytes frame(64 * 1024, 0xA5);
    EXPECT_FALSE(port.Write(frame.data(), frame.size()));
    EXPECT_THAT(port.LastError(), HasSubstr(pty.Slave() + " lost: cannot finish a write"));
    EXPECT_FALSE(port.IsOpen());

    // Reopened, the line's queue still full from before: nothing goes, the line stays.
    ASSERT_TRUE(port.Open()) << port.LastError();
    const Bytes more(16, 0x5A);
    EXPECT_FALSE(port.Write(more.data(), more.size()));
    EXPECT_THAT(port.LastError(), HasSubstr("cannot write to " + pty.Slave() + ": no room"));
    EXPECT_TRUE(port.IsOpen());
}

// A frame longer than the line takes in a second goes out whole in one write, however long
// it needs at the line's rate: the far end here reads 4 KiB every 100 ms.
TEST(SerialPort, LongFrameGoesOutWholeAtTheLinesPace) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    CSerialPort port(pty.Slave(), 9600);
    ASSERT_TRUE(port.Open()) << port.LastError();
    Bytes frame(64 * 1024);
    std::iota(frame.begin(), frame.end(), 0);
    Bytes got;
    std::thread far([&] {
        while (got.size() < frame.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const Bytes piece =
                ReadFd(pty.Master(), std::min<std::size_t>(4096, frame.size() - got.size()));
            if (piece.empty()) {
                return;
            }
            got.insert(got.end(), piece.begin(), piece.end());
        }
    });
    EXPECT_TRUE(port.Write(frame.data(), frame.size())) << port.LastError();
    far.join();
    EXPECT_TRUE(got == frame) << got.size() << " of " << frame.size() << " bytes came";
}

TEST(SerialPort, HundredLossesLeakNoDescriptor) {
    const int fds = OpenFdCount();
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        Pty pty;
        ASSERT_TRUE(pty.Ok());
        CSerialPort port(pty.Slave(), 9600);
        ASSERT_TRUE(port.Open()) << port.LastError();
        const Bytes bytes{static_cast<std::uint8_t>(cycle)};
        WriteAll(pty.Master(), bytes);
        CExByteArray got;
        ASSERT_TRUE(ReadAtLeast(port, got, 1));
        EXPECT_EQ(ToHex(got), ToHex(bytes));
        pty.CloseMaster();
        ASSERT_TRUE(ReadUntilLost(port, got));
        EXPECT_FALSE(port.Open());
    }
    EXPECT_EQ(OpenFdCount(), fds);
}

// --- TCP serial server ---

TEST(TcpPort, CarriesBytesBothWays) {
    Listener server;
    ASSERT_TRUE(server.Ok());
    CTcpPort port("127.0.0.1", std::to_string(server.Port()));
    EXPECT_EQ(port.Describe(), server.Address());
    ASSERT_TRUE(port.Open()) << port.LastError();
    ASSERT_GE(server.Accept(), 0);

    const Bytes all = AllByteValues();
    WriteAll(server.Client(), all);
    CExByteArray got;
    ASSERT_TRUE(ReadAtLeast(port, got, 256));
    EXPECT_EQ(ToHex(got), ToHex(all));

    ASSERT_TRUE(port.Write(all.data(), all.size())) << port.LastError();
    EXPECT_EQ(ToHex(ReadFd(server.Client(), 256)), ToHex(all));

    std::uint32_t errors = 7;
    std::uint32_t queued = 0;
    EXPECT_EQ(port.State(errors, queued), 1);
    EXPECT_EQ(errors, 0U);
}

TEST(TcpPort, PeerCloseIsALossThatKeepsTheLastBytes) {
    Listener server;
    ASSERT_TRUE(server.Ok());
    CTcpPort port("127.0.0.1", std::to_string(server.Port()));
    ASSERT_TRUE(port.Open()) << port.LastError();
    ASSERT_GE(server.Accept(), 0);

    WriteAll(server.Client(), ToBytes("last words"));
    server.CloseClient();
    CExByteArray got;
    ASSERT_TRUE(ReadUntilLost(port, got));
    EXPECT_EQ(ToHex(got), ToHex(ToBytes("last words")));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_THAT(port.LastError(), HasSubstr("closed by the other end"));
}

TEST(TcpPort, WritesAfterThePeerLeftFailWithoutSigpipe) {
    Listener server;
    ASSERT_TRUE(server.Ok());
    CTcpPort port("127.0.0.1", std::to_string(server.Port()));
    ASSERT_TRUE(port.Open()) << port.LastError();
    ASSERT_GE(server.Accept(), 0);
    server.CloseClient();

    // The first write after the peer left may still be taken; the reset it draws fails
    // the next ones.
    const Bytes bytes = ToBytes("anyone there?");
    bool failed = false;
    for (int attempt = 0; attempt < 100 && !failed; ++attempt) {
        failed = !port.Write(bytes.data(), bytes.size());
        if (!failed) {
            WaitReadable(port.Handle(), std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_THAT(port.LastError(), HasSubstr("cannot write to " + server.Address()));
}

TEST(TcpPort, RefusedConnectionFailsAtOnceWithAClearError) {
    const std::uint16_t free = UnusedPort();
    const int fds = OpenFdCount();
    // A long allowance: the refusal must end the attempt, not the time running out.
    CTcpPort port("127.0.0.1", std::to_string(free), std::chrono::seconds(60));
    EXPECT_FALSE(port.Open());
    EXPECT_FALSE(port.IsOpen());
    EXPECT_THAT(port.LastError(), HasSubstr("tcp://127.0.0.1:" + std::to_string(free)));
    EXPECT_THAT(port.LastError(), HasSubstr("refused"));
    EXPECT_EQ(OpenFdCount(), fds);
}

// A socket bound to a loopback port and connected to that same port opens onto itself
// (TCP's simultaneous open): what a connect to a dead local port can rarely get when the
// kernel picks that port as its own end. Such a line is told apart from a real peer.
TEST(TcpPort, ASocketConnectedToItselfIsToldApartFromAPeer) {
    CFdGuard self(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(self.Get(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(self.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(self.Get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    ASSERT_EQ(::connect(self.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    EXPECT_TRUE(CTcpPort::ConnectedToItself(self.Get()));

    Listener server;
    ASSERT_TRUE(server.Ok());
    CTcpPort port("127.0.0.1", std::to_string(server.Port()));
    ASSERT_TRUE(port.Open()) << port.LastError();
    EXPECT_FALSE(CTcpPort::ConnectedToItself(port.Handle()));
}

TEST(TcpPort, NameWithSeveralAddressesFindsTheOneListening) {
    // The name comes from the machine's host table; without an entry there is nothing to
    // test.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo("localhost", nullptr, &hints, &found);
    if (rc != 0) {
        GTEST_SKIP() << "\"localhost\" does not resolve on this machine (" << ::gai_strerror(rc)
                     << "); /etc/hosts lacks it";
    }
    ::freeaddrinfo(found);
    Listener server;
    ASSERT_TRUE(server.Ok());
    CTcpPort port("localhost", std::to_string(server.Port()));
    ASSERT_TRUE(port.Open()) << port.LastError();
    EXPECT_GE(server.Accept(), 0);
}

TEST(TcpPort, IPv6LoopbackIsDescribedInBrackets) {
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t size = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
    const std::string service = std::to_string(ntohs(addr.sin6_port));

    std::string error;
    std::unique_ptr<CPort> port = MakePort("tcp://[::1]:" + service, 0, error);
    ASSERT_TRUE(port) << error;
    EXPECT_EQ(port->Describe(), "tcp://[::1]:" + service);
    EXPECT_TRUE(port->Open()) << port->LastError();
    port->Close();
    ::close(listener);
}

TEST(TcpPort, OneReadTakesABoundedShareOfAFlood) {
    Listener server;
    ASSERT_TRUE(server.Ok());
    CTcpPort port("127.0.0.1", std::to_string(server.Port()));
    ASSERT_TRUE(port.Open()) << port.LastError();
    ASSERT_GE(server.Accept(), 0);

    Bytes flood(3 * CFdPort::kMaxReadPerCall + 123);
    for (std::size_t i = 0; i < flood.size(); ++i) {
        flood[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    std::thread sender([&] { WriteAll(server.Client(), flood); });
    CExByteArray got;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (got.GetSize() < static_cast<int>(flood.size()) &&
           std::chrono::steady_clock::now() < deadline) {
        const int before = got.GetSize();
        ASSERT_TRUE(port.Read(got)) << port.LastError();
        EXPECT_LE(static_cast<std::size_t>(got.GetSize() - before), CFdPort::kMaxReadPerCall);
        WaitReadable(port.Handle(), std::chrono::milliseconds(10));
    }
    sender.join();
    ASSERT_EQ(got.GetSize(), static_cast<int>(flood.size()));
    EXPECT_TRUE(std::equal(flood.begin(), flood.end(), got.GetData()));
}

// The events a poll of `fd` shows once they include `want` (by the deadline); 0 when not.
int PolledEvents(int fd, short want) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
        if (::poll(&p, 1, 10) > 0 && (p.revents & want) == want) {
            return p.revents;
        }
    }
    return 0;
}

// Bytes waiting to be read on a socket.
int Waiting(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A Read told what the loop's wait saw stops at a read shorter than asked for and looks
// for no hang-up; it must still take every waiting byte, meet an end of the stream the
// wait saw in that same Read, and a wait that saw nothing holds for one Read only.
TEST(TcpPort, ReadAfterTheLoopsWaitTakesEverythingTheWaitSaw) {
    struct Case {
        const char* name;
        std::size_t bytes;
        bool end;      // the peer closes after its bytes
        bool nothing;  // the wait saw nothing ready
    };
    const Case cases[] = {
        {"one frame", 88, false, false},
        {"more than one read's chunk", 3 * 4096 + 5, false, false},
        {"bytes and then the end", 100, true, false},
        {"a wait that saw nothing", 88, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener server;
        ASSERT_TRUE(server.Ok());
        CTcpPort port("127.0.0.1", std::to_string(server.Port()));
        ASSERT_TRUE(port.Open()) << port.LastError();
        ASSERT_GE(server.Accept(), 0);
        Bytes bytes(c.bytes);
        std::iota(bytes.begin(), bytes.end(), 1);
        WriteAll(server.Client(), bytes);
        if (c.end) {
            ::shutdown(server.Client(), SHUT_WR);
        }
        const int seen = PolledEvents(port.Handle(), c.end ? POLLIN | POLLRDHUP : POLLIN);
        ASSERT_NE(seen, 0);
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (Waiting(port.Handle()) < static_cast<int>(c.bytes) &&
               std::chrono::steady_clock::now() < deadline) {
            WaitReadable(port.Handle(), std::chrono::milliseconds(10));
        }

        CExByteArray got;
        port.SawWait(c.nothing ? 0 : seen);
        const bool read = port.Read(got);
        if (c.nothing) {
            EXPECT_TRUE(port.Read(got)) << port.LastError();
        }
        EXPECT_EQ(ToHex(got), ToHex(bytes));
        EXPECT_EQ(read, !c.end);
        EXPECT_EQ(port.IsOpen(), !c.end);
    }
}

// The output queue's count is read again after every write: bytes the peer has not taken
// show, however often the queue was seen empty before.
TEST(TcpPort, QueuedBytesShowAfterTheQueueWasSeenEmpty) {
    Listener server;
    ASSERT_TRUE(server.Ok());
    CTcpPort port("127.0.0.1", std::to_string(server.Port()));
    ASSERT_TRUE(port.Open()) << port.LastError();
    ASSERT_GE(server.Accept(), 0);
    const int small = 4096;
    ::setsockopt(server.Client(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    std::uint32_t errors = 0;
    std::uint32_t queued = 1;
    ASSERT_EQ(port.State(errors, queued), 1);
    EXPECT_EQ(queued, 0U);
    ASSERT_EQ(port.State(errors, queued), 1);
    // The peer reads nothing: once its window is full, what is written stays queued.
    const Bytes chunk(1024, 0x5A);
    std::size_t written = 0;
    while (queued == 0 && written < (8U << 20)) {
        ASSERT_TRUE(port.Write(chunk.data(), chunk.size())) << port.LastError();
        written += chunk.size();
        ASSERT_EQ(port.State(errors, queued), 1);
    }
    EXPECT_GT(queued, 0U);

    // Taken and acknowledged, the queue is empty again.
    EXPECT_EQ(ReadFd(server.Client(), written).size(), written);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (queued != 0 && std::chrono::steady_clock::now() < deadline) {
        WaitReadable(server.Client(), std::chrono::milliseconds(1));
        ASSERT_EQ(port.State(errors, queued), 1);
    }
    EXPECT_EQ(queued, 0U);
}

TEST(TcpPort, HundredServerRestartsReconnectKeepBytesAndLeakNothing) {
    Listener server;
    ASSERT_TRUE(server.Ok());
    const std::uint16_t number = server.Port();
    CTcpPort port("127.0.0.1", std::to_string(number));
    const int fds = OpenFdCount();
    CExByteArray got;
    Bytes sent;
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(port.Open()) << port.LastError();
        ASSERT_GE(server.Accept(), 0);
        const Bytes bytes{0x7E, static_cast<std::uint8_t>(cycle)};
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        WriteAll(server.Client(), bytes);
        server.CloseClient();
        server.Stop();
        ASSERT_TRUE(ReadUntilLost(port, got));

        EXPECT_FALSE(port.Open());
        EXPECT_THAT(port.LastError(), HasSubstr("refused"));
        server.Start(number);
        ASSERT_TRUE(server.Ok());
    }
    EXPECT_EQ(ToHex(got), ToHex(sent));
    EXPECT_EQ(OpenFdCount(), fds);
}

// --- the factory ---

TEST(MakePort, ChoosesThePortKindFromTheText) {
    const struct {
        std::string text;
        int baud;
        std::string describe;
    } cases[] = {
        {"/dev/ttyUSB0", 9600, "/dev/ttyUSB0"},
        {"/dev/ttyS1", 115200, "/dev/ttyS1"},
        {"tcp://127.0.0.1:4001", 0, "tcp://127.0.0.1:4001"},
        {"tcp://serial-box.local:65535", 12345, "tcp://serial-box.local:65535"},
        {"tcp://[fe80::1]:1", 9600, "tcp://[fe80::1]:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error = "stale";
        std::unique_ptr<CPort> port = MakePort(c.text, c.baud, error);
        ASSERT_TRUE(port) << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(port->Describe(), c.describe);
        EXPECT_FALSE(port->IsOpen());
    }
}

TEST(MakePort, RejectsBadTextNamingIt) {
    const struct {
        std::string text;
        int baud;
        std::string reason;
    } cases[] = {
        {"", 9600, "empty"},
        {"/dev/ttyUSB0", 12345, "unsupported baud rate 12345"},
        {"/dev/ttyUSB0", -9600, "unsupported baud rate -9600"},
        {"tcp://127.0.0.1", 0, "no port number"},
        {"tcp://:4001", 0, "no valid host"},
        {"tcp://127.0.0.1:", 0, "not a port number"},
        {"tcp://127.0.0.1:0", 0, "not a port number"},
        {"tcp://127.0.0.1:65536", 0, "not a port number"},
        {"tcp://127.0.0.1:40x1", 0, "not a port number"},
        {"tcp://127.0.0.1:+401", 0, "not a port number"},
        {"tcp://::1:4001", 0, "in brackets"},
        {"tcp://[::1]4001", 0, "expected tcp://[IPv6-ADDRESS]:PORT"},
        {"tcp://[::1:4001", 0, "expected tcp://[IPv6-ADDRESS]:PORT"},
        {"tcp://[]:4001", 0, "no valid host"},
        {"udp://127.0.0.1:4001", 9600, "unknown scheme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(MakePort(c.text, c.baud, error));
        EXPECT_THAT(error, HasSubstr("\"" + c.text + "\""));
        EXPECT_THAT(error, HasSubstr(c.reason));
    }
}

// --- a channel thread losing and regaining its port ---

TEST(ChannelPort, LossIsReportedOnceAndTheReturnedServerIsUsedAgain) {
    Listener server;
    ASSERT_TRUE(server.Ok());
    const std::uint16_t number = server.Port();
    MessageLog log;
    CZELAcqThread thread;
    thread.m_nChannel = 5;
    host::Side(thread).SetMessageSink(log.Sink());
    std::string error;
    host::Side(thread).SetPort(MakePort(server.Address(), 0, error));
    ASSERT_TRUE(thread.ReOpenComm());
    ASSERT_GE(server.Accept(), 0);

    WriteAll(server.Client(), ToBytes("AB"));
    server.CloseClient();
    server.Stop();
    CExByteArray got;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (thread.ReceiveFromComm(got) != 0 && std::chrono::steady_clock::now() < deadline) {
        WaitReadable(thread.m_hComm, std::chrono::milliseconds(10));
    }
    EXPECT_EQ(thread.m_hComm, -1);
    EXPECT_EQ(ToHex(got), ToHex(ToBytes("AB")));

    // While the server is away every pass may try again; the loss was said once already.
    for (int pass = 0; pass < 5; ++pass) {
        EXPECT_EQ(thread.ReOpenComm(), 0);
    }
    server.Start(number);
    ASSERT_TRUE(server.Ok());
    ASSERT_EQ(thread.ReOpenComm(), 1);
    ASSERT_GE(server.Accept(), 0);
    WriteAll(server.Client(), ToBytes("CD"));
    EXPECT_TRUE(ReadAtLeast(*host::Side(thread).GetPort(), got, 4));
    EXPECT_EQ(ToHex(got), ToHex(ToBytes("ABCD")));

    const std::vector<vztest::Message> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2U);
    for (const vztest::Message& line : lines) {
        EXPECT_EQ(std::tie(line.a, line.b, line.c), std::make_tuple(0, 5, 1));
    }
    EXPECT_THAT(lines[0].text, HasSubstr(server.Address() + " lost: closed by the other end"));
    EXPECT_THAT(lines[1].text, HasSubstr(server.Address() + " open again"));
}

// A write that left a frame half-sent closed the port: the channel takes it for lost,
// says so once, and opens it afresh before the next attempt.
TEST(ChannelPort, HalfSentFrameMakesTheLineLostAndReopened) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    MessageLog log;
    CZELAcqThread thread;
    thread.m_nChannel = 5;
    host::Side(thread).SetMessageSink(log.Sink());
    host::Side(thread).SetPort(std::make_unique<CSerialPort>(pty.Slave(), 4000000));
    ASSERT_TRUE(thread.ReOpenComm());
    const Bytes frame(64 * 1024, 0xA5);
    EXPECT_EQ(thread.WriteToComm(frame.data(), static_cast<int>(frame.size())), 0);
    EXPECT_EQ(thread.m_hComm, -1);
    ASSERT_EQ(log.Lines().size(), 1U);
    EXPECT_THAT(log.Lines()[0].text, HasSubstr(pty.Slave() + " lost: cannot finish a write"));
    EXPECT_EQ(thread.ReOpenComm(), 1);
}

TEST(ChannelPort, FailedOpensWaitTheReopenIntervalInsteadOfSpinning) {
    auto owned = std::make_unique<host::CMemoryPort>();
    host::CMemoryPort* port = owned.get();
    port->SetOpenFails(true);
    MessageLog log;
    CZELAcqThread thread;
    host::Side(thread).SetMessageSink(log.Sink());
    host::Side(thread).SetPort(std::move(owned));
    host::Side(thread).SetReopenInterval(std::chrono::hours(1));

    for (int pass = 0; pass < 10; ++pass) {
        EXPECT_EQ(thread.ReOpenComm(), 0);
    }
    EXPECT_EQ(port->OpenCount(), 1);
    ASSERT_EQ(log.Lines().size(), 1U);
    EXPECT_EQ(log.Lines()[0].text, "cannot open memory");

    // A new port starts over: its first attempt is not held back.
    auto fresh = std::make_unique<host::CMemoryPort>();
    host::CMemoryPort* second = fresh.get();
    host::Side(thread).SetPort(std::move(fresh));
    EXPECT_EQ(thread.ReOpenComm(), 1);
    EXPECT_EQ(second->OpenCount(), 1);
}

namespace {
// A descriptor port over a pipe whose writes stop with `m_err` once `m_nTake` bytes went
// out (0: the first write fails).
class FailingWritePort : public CFdPort {
public:
    FailingWritePort(std::size_t take, int err) : m_nTake(take), m_nErr(err) {}
    ~FailingWritePort() override {
        if (m_reader >= 0) {
            ::close(m_reader);
        }
    }
    FailingWritePort(const FailingWritePort&) = delete;
    FailingWritePort& operator=(const FailingWritePort&) = delete;
    bool Open() override {
        int fds[2];
        if (::pipe(fds) != 0) {
            return false;
        }
        m_reader = fds[0];
        m_hFd = fds[1];
        return true;
    }
    int State(std::uint32_t& errors, std::uint32_t& queued) override {
        errors = queued = 0;
        return 1;
    }
    std::string Describe() const override { return "pipe"; }

protected:
    ssize_t ReadSome(std::uint8_t*, std::size_t) override { return 0; }
    ssize_t WriteSome(const std::uint8_t* data, std::size_t size) override {
        if (m_nTake == 0) {
            errno = m_nErr;
            return -1;
        }
        const std::size_t n = std::min(size, m_nTake);
        m_nTake -= n;
        return ::write(m_hFd, data, n);
    }
    bool ZeroReadIsEnd() const override { return false; }

private:
    std::size_t m_nTake;
    int m_nErr;
    int m_reader = -1;
};
}  // namespace

// An error part-way through a frame loses the line like a timeout part-way; an error before
// any byte went out leaves it open.
TEST(FdPort, WriteErrorAfterPartOfAFrameLosesTheLine) {
    const Bytes frame = ToBytes("0123456789");
    for (const std::size_t take : {std::size_t{0}, std::size_t{4}}) {
        SCOPED_TRACE(take);
        FailingWritePort port(take, EIO);
        ASSERT_TRUE(port.Open());
        EXPECT_FALSE(port.Write(frame.data(), frame.size()));
        EXPECT_EQ(port.IsOpen(), take == 0);
        EXPECT_THAT(port.LastError(), HasSubstr("cannot write to pipe"));
        if (take > 0) {
            EXPECT_THAT(port.LastError(), HasSubstr("pipe lost: cannot write to pipe after 4"));
        }
    }
}
