#pragma once
// The runtime of `run` and `demo`: the one composition root of a run. A Runtime owns
// what both build around their channels (the store and its broker leg, the output stage
// with its stdout sink, the counters with the status line and endpoint, the
// host's registries, the module and the channels), as members in the order their lives
// need, and starts and stops them in one place. What differs stays with the caller:
// `demo` adds its channel table and sample feeder, `run` its site, console and watchdog.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/output/OutputStage.h"
#include "apps/vhfhost/output/StdoutSink.h"
#include "apps/vhfhost/run/Channels.h"
#include "apps/vhfhost/run/Commands.h"
#include "apps/vhfhost/run/Module.h"
#include "apps/vhfhost/run/RelayRoutes.h"
#include "apps/vhfhost/run/StoreAndForward.h"
#include "apps/vhfhost/status/Counters.h"
#include "apps/vhfhost/status/Monitor.h"

namespace vhfhost {

// Every error (at error level) and warning (at warning level, marked "warning:") of a
// configuration reading, one note each.
void ReportConfigProblems(Output& output, const ConfigProblems& problems);

// The module at `modulePath` (see ResolveModulePath), or null after a line saying why it
// did not load.
std::unique_ptr<ChannelModule> LoadModule(const std::string& modulePath, Output& output);

// The status a run ends with: 0, or EX_IOERR after one line saying that stdout broke and
// how many of the decoded frames reached it.
int EndStatus(Output& output, long decoded);

// --- the parts of a Runtime ---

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

// The output stage of a run with its stdout sink (none when `quiet`).
class FrameStage {
public:
    FrameStage(Output& output, FrameFormat format, bool quiet);
    ~FrameStage() { Stop(); }
    FrameStage(const FrameStage&) = delete;
    FrameStage& operator=(const FrameStage&) = delete;

    OutputStage& Stage() { return m_stage; }
    // Frames stdout's lane dropped; none when frames do not go to stdout.
    std::optional<std::uint64_t> StdoutDropped() const;
    // Ends the stage once the channels have stopped: what is queued goes out, waiting at
    // most kStopPatience for a stdout that is full; what is lost is noted.
    void Stop();

    static constexpr std::chrono::milliseconds kStopPatience{500};
    // Frames queued for stdout at most; more are dropped while its reader stalls.
    static constexpr std::size_t kStdoutBound = 16384;
    // Bytes of lines queued for stdout at most: what its writer takes at once, so that
    // room comes back every few milliseconds while the reader keeps up.
    static constexpr std::size_t kStdoutBoundBytes = 8 << 20;
    // How long a channel waits for room in stdout's queue before it drops: a reader that
    // keeps taking lines is met at its pace, and a serial radio's bytes meanwhile fit in
    // the kernel's buffer (4 KiB, 0.35 s at 115200 baud).
    static constexpr std::chrono::milliseconds kStdoutPatience{50};

private:
    Output& m_output;
    StdoutSink m_stdout;
    OutputStage m_stage;
    bool m_stopped = false;
    bool m_quiet;
};

// --- the runtime ---

// What a run shows and where its frames go, from the command line.
struct RuntimeOptions {
    std::string module;  // path of the module; empty: see ResolveModulePath
    FrameFormat format = FrameFormat::Json;
    bool quiet = false;  // no frame lines
    double stats = 0;    // seconds between status lines; 0: only on SIGUSR1
    std::string http;    // where the status endpoint listens; empty: [http], else nowhere
    StoreOptions store;
};

// The order, once: made, the parts stand ready (the stage with its stdout sink, the
// counters, the host's registries). Open loads the module and opens the store and its
// broker leg behind the stage; the caller then adds its channels; Start starts the status
// line and endpoint, then the channels. Stop ends the channels first (no more frames),
// then the stage (what is queued goes out), then the store and the broker leg. The
// members end in the reverse order they are declared in, so an early return is as safe.
class Runtime {
public:
    Runtime(Output& output, RuntimeOptions options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Loads the module and opens the store with its broker leg (`config` gives [store]
    // and [mqtt], or is null; `defaultStorePath` is the store when nothing names one).
    // EX_OK, or the status to end with after a line saying why.
    int Open(const HostConfig* config, const std::string& defaultStorePath);
    // Starts the status line and, on `listen`, the endpoint; then the channels added so
    // far. EX_OK, or the status to end with after a line saying why.
    int Start(const std::string& listen);
    // The channels first (no more frames), then the stage (what is queued goes out), then
    // the store (what is held is written; the broker gets up to kStoreDrain). Once.
    void Stop();
    // EndStatus of the run.
    int EndStatus() const;

    static constexpr std::chrono::seconds kStoreDrain{2};

    const RuntimeOptions& Options() const { return m_options; }
    Output& Out() { return m_output; }
    const ChannelModule& Module() const { return *m_module; }
    ChannelSet& Channels() { return *m_channels; }
    const ChannelSet& Channels() const { return *m_channels; }
    HostCounters& Counters() { return m_monitor.Counters(); }
    const HostCounters& Counters() const { return m_monitor.Counters(); }
    const StoreAndForward& Store() const { return m_store; }
    // The one command path of the run's channels.
    CommandDesk& Desk() { return m_desk; }
    RelayRoutes& Relays() { return m_relays; }

private:
    // In the order the lives need: made top to bottom, ended bottom to top.
    Output& m_output;
    RuntimeOptions m_options;
    // A sink of the stage: made before it, ended after it.
    StoreAndForward m_store;
    FrameStage m_frames;
    // The channels count their frames on the monitor's counters.
    Monitor m_monitor;
    // The host's registries: before the module.
    HostScope m_host;
    // Outlives every channel it made.
    std::unique_ptr<ChannelModule> m_module;
    // The channels' threads tell it their commands' outcomes: made before them.
    CommandDesk m_desk;
    RelayRoutes m_relays;
    // Made once the module is loaded.
    std::unique_ptr<ChannelSet> m_channels;
    std::string m_httpUsers;  // [http] users, cert and key of the configuration Open had
    std::string m_httpCert;
    std::string m_httpKey;
    bool m_stopped = false;
};

}  // namespace vhfhost
