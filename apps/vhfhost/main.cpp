// vhfhost: loads the VHF channel module the way the host does and runs channels with it.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "apps/vhfhost/Members.h"
#include "apps/vhfhost/Session.h"

namespace {

// Where decoded frames are kept and forwarded, for `demo` and `run`.
void AddStoreOptions(CLI::App* command, vhfhost::StoreOptions& store, const std::string& what) {
    command->add_option("--store", store.path, "keep decoded frames in this SQLite file" + what);
    command->add_flag("--no-store", store.off, "keep no store (and forward nothing)");
    command->add_option("--mqtt", store.mqtt,
                        "forward stored frames to the broker at mqtt://HOST:PORT");
}

int Main(int argc, char** argv) {
    using namespace vhfhost;
    CLI::App app{"Runs VHF radio channels through the VAZARA module and prints what they decode."};
    app.require_subcommand(1);

    CommonOptions common;
    std::string format = "json";
    app.add_option("--module", common.module,
                   "module to load (default: $VZ_MODULE_PATH, else libvazara.so beside the "
                   "program)");
    app.add_option("--format", format, "decoded frames as json (JSON Lines) or text")
        ->check(CLI::IsMember({"json", "text"}))
        ->capture_default_str();
    app.add_flag("-q,--quiet", common.quiet, "print no decoded frames, only messages");
    app.fallthrough();

    DemoOptions demo;
    CLI::App* demoCmd =
        app.add_subcommand("demo", "channels in test mode on in-memory ports, no hardware");
    demoCmd->add_option("--seconds", demo.seconds, "how long to run")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    demoCmd
        ->add_option("--clock-factor", demo.clockFactor,
                     "clock seconds per real second (300: a test slot a second)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    AddStoreOptions(demoCmd, demo.store, " (default: none)");

    RunOptions run;
    CLI::App* runCmd = app.add_subcommand(
        "run", "channels from a configuration file; stdin takes: send RTU HEX [TEXT], quit");
    runCmd->add_option("config", run.config, "TOML configuration file")->required();
    runCmd->add_option("--seconds", run.seconds, "stop after this long (0: run until stopped)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    runCmd
        ->add_option("--clock-factor", run.clockFactor,
                     "run the clock this many times faster than real time (for tests; 0: "
                     "real time)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    runCmd
        ->add_option("--reopen-ms", run.reopenMs,
                     "least wait before reopening a lost port (doubles while it fails)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();

    AddStoreOptions(runCmd, run.store,
                    std::string(" (default: [store] path, else ") + kDefaultStorePath + ")");

    QueryOptions query;
    CLI::App* queryCmd =
        app.add_subcommand("query", "prints stored frames as JSON Lines, oldest first, filtered");
    queryCmd->add_option("store", query.store, "the store (SQLite file)")->required();
    queryCmd->add_option("--station", query.station, "only this station");
    queryCmd->add_option("--channel", query.channel, "only this channel");
    queryCmd->add_option("--kind", query.kind, "only this kind (self-report, wind, text, ...)");
    queryCmd->add_option("--since", query.since, "received at or after this RFC 3339 time");
    queryCmd->add_option("--until", query.until, "received before this RFC 3339 time");
    queryCmd->add_option("--limit", query.limit, "only the newest N")
        ->check(CLI::NonNegativeNumber);

    FramesOptions frames;
    CLI::App* framesCmd = app.add_subcommand(
        "frames", "prints what a test generator appends to a fresh channel, in hex");
    framesCmd->add_option("generator", frames.generator, "one of: " + std::string(GeneratorNames()))
        ->required();
    framesCmd->add_option("--calls", frames.calls, "how many calls")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    framesCmd->add_option("--at", frames.at,
                          "local date-time the clock stands at, 'YYYY-MM-DD HH:MM:SS' "
                          "(default: now)");
    framesCmd->add_option("--channel", frames.channel, "the channel's number")
        ->capture_default_str();

    CLI11_PARSE(app, argc, argv);
    common.format = format == "text" ? FrameFormat::Text : FrameFormat::Json;

    if (*demoCmd) {
        return RunDemo(common, demo);
    }
    if (*runCmd) {
        return RunConfig(common, run);
    }
    if (*queryCmd) {
        return RunQuery(common, query);
    }
    return RunFrames(common, frames);
}

}  // namespace

// Whatever escapes (memory or threads running out) ends the program with one line and
// status 1 instead of an abort.
int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vhfhost: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vhfhost: stopped by an unexpected error\n");
    }
    return 1;
}
