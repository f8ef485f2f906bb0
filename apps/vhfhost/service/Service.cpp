/*
 * Sends state lines to a service manager over a datagram socket and tells whether a descriptor is
 * the journal's stream. The constructor settles everything from the environment: without a usable
 * address or connection m_socket stays -1, and the public calls, which go through Send, then send
 * nothing. A send that fails is counted and not repeated.
 */
#include "apps/vhfhost/service/Service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vhfhost {

ServiceNotifier::ServiceNotifier() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        m_watchdog = std::chrono::microseconds(usec / 2);
    }
    // "/path" or "@abstract" (a leading NUL in the address).
    const char* path = std::getenv("NOTIFY_SOCKET");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t length = path != nullptr ? std::strlen(path) : 0;
    // A path that fills sun_path is refused too, so a NUL still follows the longest one taken;
    // addr starts zeroed, so memcpy need not copy it.
    if (length < 2 || length >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) {
        return;
    }
    std::memcpy(addr.sun_path, path, length);
    if (path[0] == '@') {
        addr.sun_path[0] = '\0';
    }
    m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // An abstract name is every byte the length covers, so the length stops at the last character:
    // "@ab" gives the offset of sun_path plus 3.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (m_socket >= 0 && ::connect(m_socket, reinterpret_cast<sockaddr*>(&addr), size) != 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

ServiceNotifier::~ServiceNotifier() {
    if (m_socket >= 0) {
        ::close(m_socket);
    }
}

void ServiceNotifier::Send(const std::string& state) {
    if (m_socket < 0) {
        return;
    }
    // The manager takes credentials from the socket itself; one datagram a message.
    if (::send(m_socket, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        ++m_missed;
    }
}

void ServiceNotifier::Ready(const std::string& status) {
    // Kept so that a Status call with the same text afterwards sends nothing.
    m_status = status;
    Send("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::Status(const std::string& status) {
    if (status != m_status) {
        m_status = status;
        Send("STATUS=" + status);
    }
}

void ServiceNotifier::Reloading() {
    Send("RELOADING=1");
}

void ServiceNotifier::Stopping() {
    Send("STOPPING=1");
}

void ServiceNotifier::Watchdog() {
    Send("WATCHDOG=1");
}

bool IsJournalStream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace vhfhost
