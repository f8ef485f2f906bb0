// vhfhost: loads the VHF channel module the way the host does and runs channels with it.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "apps/vhfhost/Members.h"
#include "apps/vhfhost/Session.h"

namespace {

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
    app.add_option("--stats", common.stats,
                   "a status line per channel on stderr every SECONDS (also on SIGUSR1)")
        ->check(CLI::Range(0.0, 86400.0));
    app.add_option("--http", common.http,
                   "serve /metrics, /status and a status page on [HOST:]PORT (default host "
                   "127.0.0.1)");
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
