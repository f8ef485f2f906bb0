#pragma once
// SIGINT, SIGTERM (stop) and SIGHUP (reload the configuration) as events the main thread
// waits for, read from a signalfd. ProcessSetup blocks them (with SIGUSR1) at the start
// and they stay blocked to the end: no handler runs on an arbitrary thread, and a second
// stop signal during shutdown is not fatal.

#include <signal.h>

#include <chrono>

namespace vhfhost {

// Every signal the program handles: SIGINT, SIGTERM, SIGHUP and SIGUSR1 (a status line).
sigset_t HandledSignals();

class ProcessSignals {
public:
    // The signals must be blocked already (ProcessSetup).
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
