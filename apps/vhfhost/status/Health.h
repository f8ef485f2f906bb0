#pragma once
// The legs behind the channels (the store, the broker, stdout) and the process itself, as
// /metrics shows them and /healthz judges them. The run hands the server a source that
// reads the legs when asked; a leg the run does not have is left out.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/vhfhost/broker/Forwarder.h"
#include "apps/vhfhost/format/CommandRecord.h"
#include "apps/vhfhost/status/MetricsText.h"
#include "apps/vhfhost/store/StoreSink.h"

namespace vhfhost {

struct LegsStatus {
    std::optional<StoreStats> store;
    std::string storePath;
    std::optional<ForwarderStats> broker;
    std::optional<std::uint64_t> stdoutDropped;  // none when frames do not go to stdout
    std::uint64_t stderrDropped = 0;             // message lines stderr did not take
    // More families for /metrics from other parts of the run (the command path's).
    std::function<void(Metrics&)> moreMetrics;
};
using LegsSource = std::function<LegsStatus()>;

struct ProcessStatus {
    double cpuSeconds = 0;
    std::uint64_t residentBytes = 0;
    std::uint64_t openFds = 0;
    double startTime = 0;  // Unix seconds
};
// Read from /proc/self (nothing else, so it works under the unit's ProcSubset=pid).
ProcessStatus ReadProcess();

// Why the run is not healthy, one reason a leg; empty while every leg works or is still
// on its first attempt.
std::vector<std::string> HealthProblems(const LegsStatus& legs);

// vazara_commands_total{channel, rtu, event}: the command path's outcome events.
void CommandsToPrometheus(Metrics& m, const std::vector<RtuCommandCounts>& counts);

// The legs' and the process's families, and vazara_build_info.
std::string LegsToPrometheus(const LegsStatus& legs, const ProcessStatus& process);

}  // namespace vhfhost
