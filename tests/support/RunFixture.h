#pragma once
// What the tests of `vhfhost run` set up around the program: a configuration file, a
// pseudo-terminal for a radio modem, a loopback TCP serial server, and a notify socket
// that listens as the service manager does.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FdIo.h"
#include "Fixture.h"
#include "Spawn.h"
#include "VhfhostProcess.h"

namespace vztest {

// Hex without separators.
inline std::string PlainHex(const Bytes& bytes) {
    std::string text = ToHex(bytes);
    std::erase(text, ' ');
    return text;
}

// Asks a running program (its signals set) that prints JSON for status lines (SIGUSR1)
// until the line of channel `channel` satisfies `match`: what its counters say, without
// waiting out any time.
inline bool WaitChannelStatus(VhfhostProcess& host, int channel,
                              const std::function<bool(const nlohmann::json&)>& match) {
    const auto has = [&](const std::string& line) {
        if (!line.starts_with("{\"status\":\"channel\"")) {
            return false;
        }
        const nlohmann::json status = nlohmann::json::parse(line, nullptr, false);
        return status.value("channel", 0) == channel && match(status);
    };
    const auto deadline = std::chrono::steady_clock::now() + VhfhostProcess::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        host.Signal(SIGUSR1);
        if (host.WaitStderr(has, std::chrono::milliseconds(100))) {
            return true;
        }
    }
    return false;
}

// A configuration file in /tmp, removed at the end; Rewrite replaces it whole at once.
class TempConfig : public TempFile {
public:
    using TempFile::TempFile;

    void Rewrite(const std::string& text) const {
        const std::string next = Path() + ".next";
        if (FILE* f = std::fopen(next.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
            std::rename(next.c_str(), Path().c_str());
        }
    }
};

// A pseudo-terminal pair in raw mode; the program opens the slave through a link that
// exists only while the pair does. (Once closed, the slave's own name is soon another
// process's pseudo-terminal: ctest runs tests side by side, and a program reopening that
// name would report that terminal's loss too.)
class Pty {
public:
    Pty() {
        if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) {
            return;
        }
        fcntl(m_master, F_SETFD, FD_CLOEXEC);
        fcntl(m_slave, F_SETFD, FD_CLOEXEC);
        termios t{};
        tcgetattr(m_slave, &t);
        cfmakeraw(&t);
        tcsetattr(m_slave, TCSANOW, &t);
        char dir[] = "/tmp/vz-pty-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return;
        }
        m_dir = dir;
        m_path = m_dir + "/ttyVHF";
        std::filesystem::create_symlink(ttyname(m_slave), m_path);
    }
    ~Pty() {
        Unplug();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    const std::string& Path() const { return m_path; }

    void Write(const Bytes& bytes) const {
        ASSERT_EQ(write(m_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void Write(const std::string& text) const { Write(ToBytes(text)); }

    // Reads from the master side until `count` bytes came or the time is up.
    std::string Read(std::size_t count, std::chrono::milliseconds wait = VhfhostProcess::kWait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (m_read.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                std::uint8_t buffer[256];
                const ssize_t n = read(m_master, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                m_read.insert(m_read.end(), buffer, buffer + n);
            }
        }
        const std::size_t n = std::min(count, m_read.size());
        const Bytes got(m_read.begin(), m_read.begin() + static_cast<long>(n));
        m_read.erase(m_read.begin(), m_read.begin() + static_cast<long>(n));
        return PlainHex(got);
    }

    // Pulls the plug: closing the master hangs the tty up and takes the device away.
    void Unplug() {
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
        for (int* fd : {&m_master, &m_slave}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_dir;
    std::string m_path;
    Bytes m_read;
};

// A TCP serial server on loopback whose connection can be dropped and taken again.
class TcpServer {
public:
    TcpServer() : m_listener(ListenLoopback(m_port)) {}
    ~TcpServer() {
        Drop();
        if (m_listener >= 0) {
            close(m_listener);
        }
    }
    std::string Address() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }

    bool Accept() {
        pollfd p{m_listener, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(VhfhostProcess::kWait.count())) != 1) {
            return false;
        }
        m_conn = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return m_conn >= 0;
    }
    void Write(const Bytes& bytes) const {
        ASSERT_EQ(send(m_conn, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void Drop() {
        if (m_conn >= 0) {
            close(m_conn);
            m_conn = -1;
        }
    }
    // Sends `bytes` `times` over, with a small send buffer, so that a peer that stopped
    // reading is seen soon: false when the peer had not taken all of it by the deadline.
    bool SendRepeated(const Bytes& bytes, int times) const {
        const int size = 64 * 1024;
        setsockopt(m_conn, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        Bytes block;
        for (int i = 0; i < 1000; ++i) {
            block.insert(block.end(), bytes.begin(), bytes.end());
        }
        const auto deadline = std::chrono::steady_clock::now() + 3 * VhfhostProcess::kWait;
        for (int sent = 0; sent < times; sent += 1000) {
            std::size_t done = 0;
            while (done < block.size()) {
                pollfd p{m_conn, POLLOUT, 0};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
                    return false;
                }
                const ssize_t n = send(m_conn, block.data() + done, block.size() - done,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN) {
                    return false;
                }
                done += n > 0 ? static_cast<std::size_t>(n) : 0;
            }
        }
        return true;
    }

private:
    std::uint16_t m_port = 0;
    int m_listener = -1;
    int m_conn = -1;
};

// A datagram socket bound where $NOTIFY_SOCKET points, read as the service manager
// reads it: one message a datagram, assignments separated by newlines.
class NotifySocket {
public:
    NotifySocket() {
        char dir[] = "/tmp/vhfhost-notify-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return;
        }
        m_dir = dir;
        m_path = m_dir + "/notify";
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_path.c_str());
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~NotifySocket() {
        if (m_fd >= 0) {
            close(m_fd);
        }
        unlink(m_path.c_str());
        rmdir(m_dir.c_str());
    }
    const std::string& Path() const { return m_path; }
    bool Ok() const { return m_fd >= 0; }

    // The messages received so far and up to `wait` more, until one holds `text`.
    bool WaitFor(const std::string& text, std::chrono::milliseconds wait = VhfhostProcess::kWait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            for (; m_seen < m_messages.size(); ++m_seen) {
                if (m_messages[m_seen].find(text) != std::string::npos) {
                    ++m_seen;
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Receive(left)) {
                return false;
            }
        }
    }
    const std::vector<std::string>& Messages() const { return m_messages; }
    // Takes what has come so far as seen: WaitFor then looks only at later messages.
    void Skip() {
        while (Receive(std::chrono::milliseconds(0))) {
        }
        m_seen = m_messages.size();
    }

private:
    bool Receive(std::chrono::milliseconds wait) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) != 1) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            return false;
        }
        m_messages.emplace_back(buffer, static_cast<std::size_t>(n));
        return true;
    }

    std::string m_dir;
    std::string m_path;
    int m_fd = -1;
    std::vector<std::string> m_messages;
    std::size_t m_seen = 0;
};

}  // namespace vztest
