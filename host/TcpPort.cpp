/*
 * Keeps a TCP client connection as a byte port. Open turns host and service into a list of
 * addresses, either directly from a numeric address or through the resolver, and hands them one by
 * one to ConnectOne under a common deadline. The first socket that connects becomes m_hFd, which
 * State, ReadSome and WriteSome then use; when none does, the last reason ends up in the error
 * text.
 */
#include "host/TcpPort.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// A silent peer is declared dead after about 10 + 3 * 5 s of unanswered keep-alives, and
// sent bytes that stay unacknowledged for 30 s fail the connection.
constexpr int kKeepIdleSeconds = 10;
constexpr int kKeepIntervalSeconds = 5;
constexpr int kKeepCount = 3;
constexpr int kUserTimeoutMs = 30000;

// The result is not checked: a connection whose option the kernel refuses is still used, with the
// default in its place.
void SetOption(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
}

// A host given as an IPv4 or IPv6 address and a port number, as one address to connect
// to; false for anything else. It spares the resolver, whose frames take several pages of
// the stack of every channel's thread that calls it.
bool NumericAddress(const std::string& host, const std::string& service, sockaddr_storage& storage,
                    addrinfo& address) {
    unsigned port = 0;
    const char* const end = service.data() + service.size();
    const auto [stop, ec] = std::from_chars(service.data(), end, port);
    // The whole text must be a decimal number up to 65535: "4001" passes, while "4001x" stops
    // early and "70000" is out of range.
    if (service.empty() || ec != std::errc() || stop != end || port > 65535) {
        return false;
    }
    storage = {};
    address = {};
    address.ai_socktype = SOCK_STREAM;
    address.ai_protocol = IPPROTO_TCP;
    // `address` points into `storage`, so the caller must keep both alive together. Its ai_next
    // stays null from the reset above, which makes it a list of one.
    address.ai_addr = reinterpret_cast<sockaddr*>(&storage);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        address.ai_family = AF_INET;
        address.ai_addrlen = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        address.ai_family = AF_INET6;
        address.ai_addrlen = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

}  // namespace

CTcpPort::CTcpPort(std::string host, std::string service, std::chrono::milliseconds connectTimeout)
    : m_strHost(std::move(host)),
      m_strService(std::move(service)),
      m_connectTimeout(connectTimeout) {}

bool CTcpPort::ConnectedToItself(int fd) {
    sockaddr_storage own{};
    sockaddr_storage peer{};
    socklen_t ownSize = sizeof own;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
        return false;
    }
    // Both buffers start zeroed, so bytes the kernel does not fill compare equal. The comparison
    // covers family, port and address at once.
    return ownSize == peerSize && std::memcmp(&own, &peer, ownSize) == 0;
}

std::string CTcpPort::Describe() const {
    const bool v6 = m_strHost.find(':') != std::string::npos;
    return "tcp://" + (v6 ? "[" + m_strHost + "]" : m_strHost) + ":" + m_strService;
}

int CTcpPort::ConnectOne(const addrinfo& address, std::chrono::steady_clock::time_point deadline,
                         std::string& error) const {
    CFdGuard fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address.ai_protocol));
    if (fd.Get() < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (::connect(fd.Get(), address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = std::strerror(errno);
            return -1;
        }
        for (;;) {
            // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired. The
            // time left is worked out afresh on each pass, so a poll cut short by a signal does
            // not extend the wait.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                error = "no answer within " + std::to_string(m_connectTimeout.count()) + " ms";
                return -1;
            }
            pollfd p{fd.Get(), POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready > 0) {
                break;
            }
            if (ready < 0 && errno != EINTR) {
                error = std::strerror(errno);
                return -1;
            }
        }
        int status = 0;
        socklen_t size = sizeof status;
        // poll also wakes for a failed connect, so being ready proves nothing yet; SO_ERROR holds
        // the outcome, with 0 for a connection made.
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &status, &size) != 0) {
            status = errno;
        }
        if (status != 0) {
            error = std::strerror(status);
            return -1;
        }
    }
    if (ConnectedToItself(fd.Get())) {
        // A local port nobody listens on can be picked as the socket's own ephemeral port:
        // it then "connects" to itself and would read its own writes back as radio bytes.
        error = "it reached itself: nothing listens there";
        return -1;
    }
    // Sends small writes at once instead of holding them back to be merged with later ones.
    SetOption(fd.Get(), IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_USER_TIMEOUT, kUserTimeoutMs);
    return fd.Release();
}

bool CTcpPort::Open() {
    if (m_hFd >= 0) {
        return true;
    }
    sockaddr_storage storage{};
    addrinfo numeric{};
    // `first` is either the local `numeric` or the resolver's list. Only the latter is handed to
    // `addresses`, since freeaddrinfo must not be given a local object.
    const addrinfo* first = &numeric;
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(nullptr, ::freeaddrinfo);
    if (!NumericAddress(m_strHost, m_strService, storage, numeric)) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(m_strHost.c_str(), m_strService.c_str(), &hints, &found);
        if (rc != 0) {
            SetError("cannot resolve " + Describe() + ": " +
                     (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
            return false;
        }
        addresses.reset(found);
        first = found;
    }

    // One deadline serves all addresses: with 2000 ms, an address that refuses after 50 ms leaves
    // 1950 ms for the next, and one that never answers uses up the rest.
    const auto deadline = std::chrono::steady_clock::now() + m_connectTimeout;
    std::string why = "no address";
    for (const addrinfo* a = first; a != nullptr; a = a->ai_next) {
        const int fd = ConnectOne(*a, deadline, why);
        if (fd >= 0) {
            m_hFd = fd;
            SetError({});
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    SetError("cannot connect to " + Describe() + ": " + why);
    return false;
}

int CTcpPort::State(std::uint32_t& errors, std::uint32_t& queued) {
    errors = 0;
    queued = 0;
    if (m_hFd < 0) {
        return 0;
    }
    // Once the queue was seen empty, later calls skip the ioctl. This holds only if the flag is
    // false again after bytes are sent.
    if (m_bOutQueueEmpty) {
        return 1;  // unacknowledged bytes only shrink while nothing is sent
    }
    int waiting = 0;
    if (::ioctl(m_hFd, SIOCOUTQ, &waiting) != 0) {
        SetErrno("cannot read the state of " + Describe(), errno);
        return 0;
    }
    queued = waiting > 0 ? static_cast<std::uint32_t>(waiting) : 0;
    m_bOutQueueEmpty = queued == 0;
    return 1;
}

ssize_t CTcpPort::ReadSome(std::uint8_t* into, std::size_t size) {
    return ::recv(m_hFd, into, size, MSG_DONTWAIT);
}

ssize_t CTcpPort::WriteSome(const std::uint8_t* data, std::size_t size) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default; with it the call fails with EPIPE.
    return ::send(m_hFd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}
