#pragma once
// The subcommands of the program: what main() calls once the command line is read. Each
// returns the program's exit status (sysexits.h).

#include "apps/vhfhost/cli/Options.h"

namespace vhfhost {

int RunDemo(Output& output, const RunOptions& options);
int RunConfig(Output& output, const RunOptions& options, const SiteOptions& site);
int RunFrames(Output& output, const FramesOptions& options);
int RunQuery(Output& output, const QueryOptions& options);
// Exit statuses: 0 written (or queued, without a wait), 65 refused, 69 no service
// answers, 75 failed, expired, dropped or no outcome within the wait.
int RunSend(const SendOptions& options);
int RunStatus(const StatusOptions& options);
// Validates a configuration without opening any device: every error and warning on
// stderr; status 0 when it is valid (warnings allowed), else EX_CONFIG.
int RunCheck(Output& output, const CheckOptions& options);

}  // namespace vhfhost
