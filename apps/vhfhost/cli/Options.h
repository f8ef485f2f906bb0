#pragma once
// The options of each subcommand, as the command line fills them.

#include <cstdint>
#include <optional>
#include <string>

#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/run/Runtime.h"

namespace vhfhost {

// What `run` and `demo` both take: what the run shows and keeps, and how long it runs
// on which clock.
struct RunOptions {
    RuntimeOptions runtime;
    double seconds = 0;      // how long to run; 0 (`run` only): until a signal or "quit"
    double clockFactor = 0;  // clock seconds per real second; 0 (`run` only): real time
};

// What only `run` takes.
struct SiteOptions {
    std::string config;
    int reopenMs = 1000;  // least wait between attempts to reopen a lost port
};

struct QueryOptions {
    std::string store;
    FrameFormat format = FrameFormat::Json;
    bool quiet = false;  // no frame lines (the status says whether the query worked)
    std::optional<std::string> station;
    std::optional<int> channel;
    std::optional<std::string> kind;
    std::optional<std::string> protocol;
    std::string since;  // RFC 3339; empty: from the first
    std::string until;  // RFC 3339; empty: to the last
    std::optional<std::int64_t> limit;
    bool csv = false;  // --format csv: a row per item
    // --commands: the stored commands with their events instead of frames.
    bool commands = false;
    std::optional<int> rtu;
    std::optional<std::string> state;
};

// `send` and `status`: clients of a running program's control socket.
struct SendOptions {
    std::string socket = kDefaultControlSocket;
    int rtu = 0;
    std::string hex;
    std::string text;
    double wait = 60;  // seconds to wait for the outcome; 0: only until it is queued
    std::string id, due, expires;
};

struct StatusOptions {
    std::string socket = kDefaultControlSocket;
};

struct CheckOptions {
    std::string config;
};

struct FramesOptions {
    std::string module;  // as RuntimeOptions::module
    std::string generator;
    int calls = 1;
    std::string at;  // "YYYY-MM-DD HH:MM:SS" local; empty: now
    int channel = 5;
};

}  // namespace vhfhost
