#pragma once
// The options of each subcommand, as the command line fills them.

#include <cstdint>
#include <optional>
#include <string>

#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/run/StoreAndForward.h"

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

}  // namespace vhfhost
