// `vhfhost check CONFIG`: a configuration read and judged, nothing opened.

#include <sysexits.h>

#include <cstdio>

#include "apps/vhfhost/cli/Commands.h"
#include "apps/vhfhost/run/Runtime.h"

namespace vhfhost {

int RunCheck(Output& output, const CheckOptions& options) {
    HostScope host;
    ConfigProblems problems;
    const std::optional<HostConfig> config = LoadConfig(options.config, IsHostProtocol, problems);
    // Reported ahead of the branch, so that warnings reach the user for a valid configuration as
    // well as for a rejected one.
    ReportConfigProblems(output, problems);
    if (!config) {
        output.Note(options.config + ": not valid, " + std::to_string(problems.errors.size()) +
                    " error(s)");
        return EX_CONFIG;
    }
    // Warnings are only counted here and do not change the status: a configuration with three
    // warnings and no errors still ends with EX_OK.
    output.Note(options.config + ": valid, " + std::to_string(config->channels.size()) +
                " channel(s), " + std::to_string(config->rtus.size()) + " RTU(s), " +
                std::to_string(config->warnings.size()) + " warning(s)");
    return EX_OK;
}

}  // namespace vhfhost
