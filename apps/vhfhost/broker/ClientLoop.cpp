#include "apps/vhfhost/broker/ClientLoop.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vhfhost {

WakeFd::WakeFd() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

void WakeFd::Signal() const {
    const std::uint64_t one = 1;
    // A full counter still wakes the poller; nothing to do on failure.
    [[maybe_unused]] const ssize_t n = write(m_fd, &one, sizeof one);
}

void WakeFd::Drain() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(m_fd, &count, sizeof count);
}

bool DriveClientOnce(mosquitto* client, const WakeFd& wake, int idleMs, int* code) {
    int ignored = 0;
    int& rc = code != nullptr ? *code : ignored;
    const int socket = mosquitto_socket(client);
    pollfd fds[2] = {{wake.Fd(), POLLIN, 0}, {socket, POLLIN, 0}};
    if (socket >= 0 && mosquitto_want_write(client)) {
        fds[1].events |= POLLOUT;
    }
    const nfds_t count = socket >= 0 ? 2 : 1;
    if (poll(fds, count, socket >= 0 ? kClientMiscEveryMs : idleMs) < 0 && errno != EINTR) {
        return false;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        wake.Drain();
    }
    rc = MOSQ_ERR_NO_CONN;
    if (socket < 0) {
        return true;
    }
    rc = MOSQ_ERR_SUCCESS;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        rc = mosquitto_loop_read(client, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && (fds[1].revents & POLLOUT) != 0) {
        rc = mosquitto_loop_write(client, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop_misc(client);
    }
    return true;
}

}  // namespace vhfhost
