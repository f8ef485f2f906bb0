// The control socket's bounds on its clients: one that stops half-way through a line, or
// leaves more replies unread than the bound while it goes on asking, is dropped with a
// note, and a well-behaved client beside it is served on.

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/run/Commands.h"
#include "apps/vhfhost/run/ControlSocket.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using vhfhost::ControlSocket;

// Bounds every wait on the socket; the waits end on what the socket does, not on time.
constexpr int kWaitMs = 30000;

class Client {
public:
    explicit Client(const std::string& path) : m_fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        m_connected =
            ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(m_fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return m_connected; }
    bool Send(const std::string& text) const {
        return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // True once the socket read everything sent to it (or closed): what is in the
    // connection's send queue, looked at now and then.
    bool WaitTaken() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        int queued = 0;
        while (::ioctl(m_fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return queued == 0;
    }
    // True once the socket closed its end, whatever is still unread here.
    bool WaitDropped() const {
        pollfd p{m_fd, POLLRDHUP, 0};
        return ::poll(&p, 1, kWaitMs) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    }
    // The next reply line; empty when none came.
    std::string ReadLine() {
        for (std::size_t end; (end = m_read.find('\n')) == std::string::npos;) {
            pollfd p{m_fd, POLLIN, 0};
            char buffer[4096];
            const ssize_t n =
                ::poll(&p, 1, kWaitMs) == 1 ? ::recv(m_fd, buffer, sizeof buffer, 0) : 0;
            if (n <= 0) {
                return {};
            }
            m_read.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t end = m_read.find('\n');
        std::string line = m_read.substr(0, end);
        m_read.erase(0, end + 1);
        return line;
    }

private:
    int m_fd;
    bool m_connected = false;
    std::string m_read;
};

class ControlSocketTest : public ::testing::Test {
protected:
    void Start(std::chrono::milliseconds stallLimit) {
        ASSERT_TRUE(m_temp.Ok());
        ASSERT_NE(m_err, nullptr);
        m_socket = std::make_unique<ControlSocket>(
            m_output, m_desk, [this] { return m_status; }, stallLimit);
        std::string error;
        ASSERT_TRUE(m_socket->Start(m_path, error)) << error;
    }
    void TearDown() override {
        m_socket.reset();
        if (m_err != nullptr) {
            std::fclose(m_err);
        }
    }
    // What the program noted on stderr so far.
    std::string Notes() const {
        std::string text;
        std::rewind(m_err);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_err)) > 0;) {
            text.append(buffer, n);
        }
        return text;
    }

    vztest::TempDir m_temp{"vzcontrol"};
    const std::string m_path = m_temp.Path("control.sock");
    std::FILE* m_err = std::tmpfile();
    vhfhost::Output m_output{nullptr, m_err};
    vhfhost::CommandDesk m_desk{m_output};
    std::vector<std::string> m_status{"ch 1 up"};
    std::unique_ptr<ControlSocket> m_socket;
};

TEST_F(ControlSocketTest, AClientThatStopsHalfWayThroughALineIsDroppedAndTheOthersServed) {
    Start(200ms);
    Client stalled(m_path);
    Client other(m_path);
    ASSERT_TRUE(stalled.Connected());
    ASSERT_TRUE(other.Connected());
    ASSERT_TRUE(stalled.Send(R"({"op": "sta)"));

    ASSERT_TRUE(stalled.WaitDropped());
    EXPECT_THAT(Notes(), HasSubstr("vhfhost: control socket: a client stalled and was dropped"));
    ASSERT_TRUE(other.Send("{\"op\": \"status\"}\n"));
    EXPECT_EQ(other.ReadLine(), R"({"status":["ch 1 up"]})");
}

TEST_F(ControlSocketTest, AClientThatAsksOnButReadsNothingIsDroppedPastTheUnreadBound) {
    // No stall limit within the test's time: only the bound can drop the client.
    m_status = {std::string(4096, 's')};
    Start(std::chrono::hours(1));
    Client greedy(m_path);
    Client other(m_path);
    ASSERT_TRUE(greedy.Connected());
    ASSERT_TRUE(other.Connected());

    // The next request only once the socket has read the last one, so that each reply is
    // passed on before the next is asked for: what piles up is what the client leaves
    // unread, not one burst of requests.
    const std::size_t requests = 8 * ControlSocket::kMaxUnread / 4096;
    std::size_t sent = 0;
    while (sent < requests && greedy.Send("{\"op\": \"status\"}\n") && greedy.WaitTaken()) {
        ++sent;
    }
    ASSERT_TRUE(greedy.WaitDropped()) << sent << " requests sent";
    EXPECT_THAT(Notes(), HasSubstr("vhfhost: control socket: a client left too many replies "
                                   "unread and was dropped"));
    ASSERT_TRUE(other.Send("{\"op\": \"status\"}\n"));
    EXPECT_EQ(other.ReadLine().size(), 4096 + std::strlen(R"({"status":[""]})"));
}

}  // namespace
