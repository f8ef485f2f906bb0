#pragma once
// SIGINT, SIGTERM (stop) and SIGHUP (reload the configuration) as events the main thread
// waits for. They are blocked in the process (channel threads made afterwards inherit
// the mask) and read from a signalfd, so no handler runs on an arbitrary thread, and they
// stay blocked to the end: a second stop signal during shutdown is not fatal.

#include <chrono>

namespace vhfhost {

class ProcessSignals {
public:
    // Call first, before any thread is made or any file is read. Also ignores SIGPIPE: a
    // closed pipe shows as a write error instead of ending the process.
    ProcessSignals();
    ~ProcessSignals();
    ProcessSignals(const ProcessSignals&) = delete;
    ProcessSignals& operator=(const ProcessSignals&) = delete;

    struct Wake {
        int signal = 0;       // the signal that came, 0 for none
        bool input = false;   // `inputFd` is readable (or at its end)
        bool Stop() const;    // SIGINT or SIGTERM
        bool Reload() const;  // SIGHUP
    };
    // Waits up to `timeout` for a signal or for `inputFd` (ignored when negative).
    Wake Wait(std::chrono::milliseconds timeout, int inputFd = -1);

private:
    int m_fd = -1;
};

// "SIGINT", "SIGTERM", "SIGHUP".
const char* SignalName(int signal);

}  // namespace vhfhost
