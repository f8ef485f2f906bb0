#pragma once
// The run: what `run` and `demo` both build around their channels, and the order their
// lifetimes need.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/output/OutputStage.h"
#include "apps/vhfhost/output/StdoutSink.h"
#include "apps/vhfhost/output/Summary.h"
#include "apps/vhfhost/run/Module.h"
#include "apps/vhfhost/status/Counters.h"

namespace vhfhost {

// Every error (at error level) and warning (at warning level, marked "warning:") of a
// configuration reading, one note each.
void ReportConfigProblems(Output& output, const ConfigProblems& problems);

// The module at `modulePath` (see ResolveModulePath), or null after a line saying why it did not
// load.
std::unique_ptr<VhfModule> LoadModule(const std::string& modulePath, Output& output);

// The status a run ends with: 0, or EX_IOERR after one line saying that stdout broke and
// how many of the decoded frames reached it.
int EndStatus(Output& output, long decoded);

// The host's protocols registered for the life of the object; at its end every host
// registry is emptied. Make it before the module.
class HostScope {
public:
    HostScope();
    ~HostScope();
    HostScope(const HostScope&) = delete;
    HostScope& operator=(const HostScope&) = delete;
};

// True for a name the host's protocol registry knows.
bool IsHostProtocol(const std::string& name);

// The stage of a run or demo with its stdout sink (none when `quiet`). Make it before the
// HostScope.
class FrameOutput {
public:
    FrameOutput(Output& output, FrameFormat format, bool quiet);
    ~FrameOutput() { Stop(); }
    FrameOutput(const FrameOutput&) = delete;
    FrameOutput& operator=(const FrameOutput&) = delete;

    OutputStage& Stage() { return m_stage; }
    // Ends the stage once the channels have stopped: what is queued goes out, waiting at
    // most kStopPatience for a stdout that is full; what is lost is noted.
    void Stop();

    static constexpr std::chrono::milliseconds kStopPatience{500};
    // Frames queued for stdout at most; more are dropped while its reader stalls.
    static constexpr std::size_t kStdoutBound = 16384;

private:
    Output& m_output;
    StdoutSink m_stdout;
    OutputStage m_stage;
    bool m_stopped = false;
};

}  // namespace vhfhost
