#pragma once
// The status line: one line per channel on stderr every few seconds (when asked for) and
// whenever SIGUSR1 arrives, readable or as JSON Lines.

#include <optional>
#include <thread>

#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/status/Counters.h"
#include "apps/vhfhost/status/Status.h"

namespace vhfhost {

class StatusReporter {
public:
    // SIGUSR1 must be blocked in every thread already (ProcessSetup); this object's
    // thread reads it. `periodSeconds` 0: only on SIGUSR1.
    StatusReporter(const HostCounters& counters, Output& output, FrameFormat format,
                   double periodSeconds);
    ~StatusReporter();
    StatusReporter(const StatusReporter&) = delete;
    StatusReporter& operator=(const StatusReporter&) = delete;

    // Starts reporting (once the channels are added).
    void Start();
    // The report, as it is printed.
    void Report();

private:
    void Loop();

    const HostCounters& m_counters;
    Output& m_output;
    FrameFormat m_format;
    double m_period;
    int m_signalFd = -1;
    int m_stopFd = -1;
    std::optional<StatusSnapshot> m_previous;  // touched by the reporting thread only
    std::thread m_thread;
};

}  // namespace vhfhost
