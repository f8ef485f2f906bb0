#pragma once
// What the subcommands share: their options, and the host-side set-up around a run.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/status/Counters.h"
#include "apps/vhfhost/run/Module.h"
#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/output/OutputStage.h"
#include "apps/vhfhost/store/StoreSession.h"
#include "apps/vhfhost/output/Summary.h"

namespace vhfhost {

struct CommonOptions {
    std::string module;  // path of the module; empty: see ResolveModulePath
    FrameFormat format = FrameFormat::Json;
    bool quiet = false;  // no frame lines
    double stats = 0;    // seconds between status lines; 0: only on SIGUSR1
    std::string http;    // where the status endpoint listens; empty: nowhere
};

struct DemoOptions {
    double seconds = 15;
    double clockFactor = 300;  // one fifth-minute slot a second
    StoreOptions store;        // no store unless --store names one
};

struct RunOptions {
    std::string config;
    double seconds = 0;      // 0: until a signal or "quit"
    double clockFactor = 0;  // 0: real time
    int reopenMs = 1000;     // least wait between attempts to reopen a lost port
    StoreOptions store;
};

struct QueryOptions {
    std::string store;
    std::optional<std::string> station;
    std::optional<int> channel;
    std::optional<std::string> kind;
    std::string since;  // RFC 3339; empty: from the first
    std::string until;  // RFC 3339; empty: to the last
    std::optional<std::int64_t> limit;
    bool csv = false;  // --format csv: a row per item
};

struct CheckOptions {
    std::string config;
};

struct FramesOptions {
    std::string generator;
    int calls = 1;
    std::string at;  // "YYYY-MM-DD HH:MM:SS" local; empty: now
    int channel = 5;
};

int RunDemo(const CommonOptions& common, const DemoOptions& options);
int RunConfig(const CommonOptions& common, const RunOptions& options);
int RunFrames(const CommonOptions& common, const FramesOptions& options);
int RunQuery(const CommonOptions& common, const QueryOptions& options);
// Validates a configuration without opening any device: every error and warning on
// stderr; status 0 when it is valid (warnings allowed), else EX_CONFIG.
int RunCheck(const CheckOptions& options);

// Every error (at error level) and warning (at warning level, marked "warning:") of a
// configuration reading, one note each.
void ReportConfigProblems(Output& output, const ConfigProblems& problems);

// The module of `common`, or null after a line saying why it did not load.
std::unique_ptr<VhfModule> LoadModule(const CommonOptions& common, Output& output);

// The status a run ends with: 0, or EX_IOERR after one line saying that stdout broke and
// how many of the decoded frames reached it.
int EndStatus(Output& output, long decoded);

// The host's protocols registered for the life of the object; at its end the frame sink
// is removed and every host registry emptied. Make it after the output stage and the
// FrameTally the sink uses, and before the module.
class HostScope {
public:
    HostScope();
    ~HostScope();
    HostScope(const HostScope&) = delete;
    HostScope& operator=(const HostScope&) = delete;
};

// True for a name the host's protocol registry knows.
bool IsHostProtocol(const std::string& name);

// Every decoded frame is counted and handed to the output stage. A frame whose station
// number is a configured RTU, received on that RTU's channel, marks the RTU as heard now
// (m_tmLastComm): it is on the channel's own thread, where the command pass reads it.
// With `counters`, the frame is also counted on its channel.
void InstallFrameSink(OutputStage& stage, FrameTally& tally, std::map<int, int> rtuChannels = {},
                      const HostCounters* counters = nullptr);

// The stage of a run or demo with its stdout sink (none when quiet). Make it before the
// HostScope.
class FrameOutput {
public:
    FrameOutput(Output& output, const CommonOptions& common);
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
