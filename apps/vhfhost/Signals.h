#pragma once
// SIGINT and SIGTERM as events the main thread waits for. They are blocked in the
// process (channel threads made afterwards inherit the mask) and read from a signalfd,
// so no handler runs on an arbitrary thread.

#include <chrono>

namespace vhfhost {

class StopSignals {
public:
    // Call before any thread is made. Also ignores SIGPIPE: a closed pipe shows as a
    // write error instead of ending the process.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    struct Wake {
        int signal = 0;      // the stop signal that came, 0 for none
        bool input = false;  // `inputFd` is readable (or at its end)
    };
    // Waits up to `timeout` for a stop signal or for `inputFd` (ignored when negative).
    Wake Wait(std::chrono::milliseconds timeout, int inputFd = -1);

private:
    int m_fd = -1;
};

}  // namespace vhfhost
