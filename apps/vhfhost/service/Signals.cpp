/*
 * Turns stop and reload signals into values a thread can wait for. The constructor opens a
 * signalfd for SIGINT, SIGTERM and SIGHUP, and Wait polls it beside an optional input descriptor.
 * SIGUSR1 is in HandledSignals but not in the signalfd, so Wait does not report it.
 */
#include "apps/vhfhost/service/Signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace vhfhost {
namespace {

// The ones the main thread waits for.
sigset_t StopAndReload() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

sigset_t HandledSignals() {
    sigset_t set = StopAndReload();
    sigaddset(&set, SIGUSR1);
    return set;
}

bool ProcessSignals::Wake::Stop() const {
    return signal == SIGINT || signal == SIGTERM;
}

bool ProcessSignals::Wake::Reload() const {
    return signal == SIGHUP;
}

ProcessSignals::ProcessSignals() {
    const sigset_t set = StopAndReload();
    m_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

ProcessSignals::~ProcessSignals() {
    // The mask stays: unblocking now would deliver a signal that came during shutdown
    // with its default action, and kill a program that has stopped cleanly.
    if (m_fd >= 0) {
        close(m_fd);
    }
}

ProcessSignals::Wake ProcessSignals::Wait(std::chrono::milliseconds timeout, int inputFd) {
    Wake wake;
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {inputFd, POLLIN, 0}};
    const nfds_t n = inputFd >= 0 ? 2 : 1;
    const int rc = poll(fds, n, static_cast<int>(timeout.count()));
    // A timeout and a failed poll (EINTR among them) both give an empty Wake: no signal, no input.
    if (rc <= 0) {
        return wake;
    }
    if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        // One read takes one signal. With SIGHUP and SIGTERM both pending, the second stays in the
        // descriptor and the next Wait returns at once.
        if (read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            wake.signal = static_cast<int>(info.ssi_signo);
        }
    }
    // A closed pipe can show POLLHUP without POLLIN, so the end of the input wakes the caller too.
    wake.input = n == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return wake;
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace vhfhost
