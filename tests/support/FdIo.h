#pragma once
// Plain file-descriptor helpers for tests that play the far end of a port (a pty master
// or a socket), with bounded waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "Fixture.h"

namespace vztest {

inline constexpr auto kFdDeadline = std::chrono::seconds(3);

inline int OpenFdCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// A TCP socket bound to 127.0.0.1:`port` (0: any free port); -1 when it cannot be had.
inline int BindLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket listening on 127.0.0.1:`port` (0: any free port, which `port` then gets);
// -1 when it cannot be had.
inline int ListenLoopback(std::uint16_t& port) {
    const int fd = BindLoopback(port);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    if (::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// A socket bound to 127.0.0.1:`port` that does not listen, for a server that went away:
// a connect there is refused, and while it is held no other socket is given the port (a
// listener of another test, or a client's own end: a client that retries a loopback port
// nobody holds may be handed that very port and connect to itself). -1 when it cannot.
inline int HoldLoopbackPort(std::uint16_t port) {
    return port != 0 ? BindLoopback(port) : -1;
}

inline bool WaitReadable(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// Writes every byte to a socket (without SIGPIPE) or, failing that, to a tty.
inline void WriteAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) {
            n = ::write(fd, bytes.data() + done, bytes.size() - done);
        }
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
}

// Reads from fd until `size` bytes came or the deadline passed.
inline Bytes ReadFd(int fd, std::size_t size) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + kFdDeadline;
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
        if (!WaitReadable(fd, std::chrono::milliseconds(10))) {
            continue;
        }
        std::uint8_t chunk[4096];
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, size - got.size()));
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

}  // namespace vztest
