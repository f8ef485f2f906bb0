#pragma once
// The subcommands of the program: what main() calls once the command line is read. Each
// returns the program's exit status (sysexits.h).

#include "apps/vhfhost/cli/Options.h"

namespace vhfhost {

int RunDemo(const CommonOptions& common, const DemoOptions& options);
int RunConfig(const CommonOptions& common, const RunOptions& options);
int RunFrames(const CommonOptions& common, const FramesOptions& options);
int RunQuery(const CommonOptions& common, const QueryOptions& options);
// Validates a configuration without opening any device: every error and warning on
// stderr; status 0 when it is valid (warnings allowed), else EX_CONFIG.
int RunCheck(const CheckOptions& options);

}  // namespace vhfhost
