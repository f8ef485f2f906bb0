// vhfhost: loads the VHF channel module the way the host does and runs channels with it.
// Exit statuses follow sysexits.h: 0 done, 64 a command-line error, 65 bad data, 74 an
// input or output failure, 78 a configuration that cannot run.

#include <sysexits.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <system_error>

#include "apps/vhfhost/cli/Commands.h"
#include "apps/vhfhost/config/Endpoints.h"
#include "apps/vhfhost/run/Members.h"
#include "apps/vhfhost/run/Runtime.h"
#include "apps/vhfhost/service/Resources.h"

namespace {

using namespace vhfhost;

// Bounds of the numeric options: anything longer or faster is a typing mistake, and a
// bound keeps every later duration computation in range.
constexpr double kMaxRunSeconds = 366.0 * 24 * 3600;  // a year
constexpr double kMaxClockFactor = 1e6;
constexpr long long kMaxReopenMs = 3600 * 1000;  // an hour
constexpr long long kMaxFrameCalls = 1000000;
constexpr long long kMaxChannelNumber = 2147483647;
constexpr double kMaxStatsSeconds = 24 * 3600;  // a day

std::string Shown(double value) {
    std::ostringstream text;
    text << std::setprecision(10) << value;
    return text.str();
}

// A finite decimal number in [low, high] (`low` itself allowed only when `withLow`).
CLI::Validator NumberIn(double low, double high, bool withLow) {
    const std::string range = (withLow ? "" : "above ") + Shown(low) + " to " + Shown(high);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
                return "\"" + text.substr(0, 20) + "\" is not a number";
            }
            if (value > high || value < low || (!withLow && value == low)) {
                return text.substr(0, 20) + " is out of range (" + range + ")";
            }
            return {};
        },
        range);
}

// A whole decimal number in [low, high].
CLI::Validator IntegerIn(long long low, long long high) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            long long value = 0;
            const char* last = text.data() + text.size();
            const auto [end, ec] = std::from_chars(text.data(), last, value);
            if (text.empty() || ec == std::errc::invalid_argument || end != last) {
                return "\"" + text.substr(0, 20) + "\" is not a whole number";
            }
            if (ec == std::errc::result_out_of_range || value < low || value > high) {
                return text.substr(0, 20) + " is out of range (" + range + ")";
            }
            return {};
        },
        range);
}

void AddModuleOption(CLI::App& command, CommonOptions& common) {
    command
        .add_option("--module", common.module,
                    "module to load (default: $VZ_MODULE_PATH, else the module installed "
                    "beside the program)")
        ->type_name("PATH");
}

// Where decoded frames are kept and forwarded, for `demo` and `run`.
void AddStoreOptions(CLI::App& command, StoreOptions& store, const std::string& what) {
    command.add_option("--store", store.path, "keep decoded frames in this SQLite file" + what)
        ->type_name("PATH")
        ->check(CLI::Validator([](std::string& text) { return StorePathProblem(text); }, "PATH"));
    command.add_flag("--no-store", store.off, "keep no store (and forward nothing)");
    command
        .add_option("--mqtt", store.mqtt, "forward stored frames to the broker at mqtt://HOST:PORT")
        ->check(CLI::Validator(
            [](std::string& text) {
                std::string error;
                return ParseMqttUrl(text, error) ? std::string() : error;
            },
            "URL"));
}

// The options a subcommand that prints decoded frames takes.
void AddOutputOptions(CLI::App& command, CommonOptions& common, std::string& format,
                      bool csv = false) {
    AddModuleOption(command, common);
    if (csv) {
        command
            .add_option("--format", format,
                        "decoded frames as json (JSON Lines), text, line (line protocol) or "
                        "csv (a row per item)")
            ->check(CLI::IsMember({"json", "text", "line", "csv"}))
            ->capture_default_str();
    } else {
        command
            .add_option("--format", format,
                        "decoded frames as json (JSON Lines), text or line (line protocol)")
            ->check(CLI::IsMember({"json", "text", "line"}))
            ->capture_default_str();
    }
    command.add_flag("-q,--quiet", common.quiet, "print no decoded frames, only messages");
    command
        .add_option("--stats", common.stats,
                    "a status line per channel on stderr every SECONDS (and on SIGUSR1)")
        ->check(NumberIn(0, kMaxStatsSeconds, true))
        ->type_name("SECONDS");
    command
        .add_option("--http", common.http,
                    "serve /metrics, /status and a status page on [HOST:]PORT (host "
                    "default 127.0.0.1)")
        ->check(CLI::Validator(
            [](std::string& text) {
                std::string error;
                return ParseListenAddress(text, error) ? std::string() : error;
            },
            "[HOST:]PORT"))
        ->type_name("[HOST:]PORT");
}

int Main(int argc, char** argv) {
    CLI::App app{"Runs VHF radio channels through the VAZARA module and prints what they decode."};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("vhfhost ") + VZ_VERSION);

    CommonOptions common;
    std::string format = "json";

    DemoOptions demo;
    CLI::App* demoCmd =
        app.add_subcommand("demo", "channels in test mode on in-memory ports, no hardware");
    AddOutputOptions(*demoCmd, common, format);
    demoCmd->add_option("--seconds", demo.seconds, "how long to run")
        ->check(NumberIn(0, kMaxRunSeconds, false))
        ->capture_default_str();
    demoCmd
        ->add_option("--clock-factor", demo.clockFactor,
                     "clock seconds per real second (300: a test slot a second)")
        ->check(NumberIn(0, kMaxClockFactor, false))
        ->capture_default_str();
    AddStoreOptions(*demoCmd, demo.store, " (default: none)");

    RunOptions run;
    CLI::App* runCmd = app.add_subcommand(
        "run",
        "channels from a configuration file; stdin takes: send RTU HEX [TEXT], quit; SIGHUP "
        "reloads the file");
    runCmd->add_option("config", run.config, "TOML configuration file")->required();
    AddOutputOptions(*runCmd, common, format);
    runCmd->add_option("--seconds", run.seconds, "stop after this long (0: run until stopped)")
        ->check(NumberIn(0, kMaxRunSeconds, true))
        ->capture_default_str();
    runCmd
        ->add_option("--clock-factor", run.clockFactor,
                     "run the clock this many times faster than real time (for tests; 0: "
                     "real time)")
        ->check(NumberIn(0, kMaxClockFactor, true))
        ->capture_default_str();
    runCmd
        ->add_option("--reopen-ms", run.reopenMs,
                     "least wait before reopening a lost port (doubles while it fails)")
        ->check(IntegerIn(1, kMaxReopenMs))
        ->capture_default_str();
    AddStoreOptions(*runCmd, run.store,
                    std::string(" (default: [store] path, else ") + kDefaultStorePath + ")");

    QueryOptions query;
    CLI::App* queryCmd =
        app.add_subcommand("query", "prints stored frames as JSON Lines, oldest first, filtered");
    queryCmd->add_option("store", query.store, "the store (SQLite file)")->required();
    AddOutputOptions(*queryCmd, common, format, true);
    queryCmd->add_option("--station", query.station, "only this station");
    queryCmd->add_option("--channel", query.channel, "only this channel");
    queryCmd->add_option("--kind", query.kind, "only this kind (self-report, wind, text, ...)");
    queryCmd->add_option("--since", query.since, "received at or after this RFC 3339 time");
    queryCmd->add_option("--until", query.until, "received before this RFC 3339 time");
    queryCmd->add_option("--limit", query.limit, "only the newest N")
        ->check(IntegerIn(0, std::numeric_limits<std::int64_t>::max()));

    CheckOptions check;
    CLI::App* checkCmd = app.add_subcommand(
        "check",
        "validates a configuration file without opening any device; prints every "
        "error and warning");
    checkCmd->add_option("config", check.config, "TOML configuration file")->required();

    FramesOptions frames;
    CLI::App* framesCmd = app.add_subcommand(
        "frames", "prints what a test generator appends to a fresh channel, in hex");
    framesCmd->add_option("generator", frames.generator, "one of: " + std::string(GeneratorNames()))
        ->required();
    AddModuleOption(*framesCmd, common);
    framesCmd->add_option("--calls", frames.calls, "how many calls")
        ->check(IntegerIn(0, kMaxFrameCalls))
        ->capture_default_str();
    framesCmd->add_option("--at", frames.at,
                          "local date-time the clock stands at, 'YYYY-MM-DD HH:MM:SS' "
                          "(default: now)");
    framesCmd->add_option("--channel", frames.channel, "the channel's number")
        ->check(IntegerIn(0, kMaxChannelNumber))
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return EX_USAGE;
    }
    common.format = format == "text"   ? FrameFormat::Text
                    : format == "line" ? FrameFormat::Line
                                       : FrameFormat::Json;
    query.csv = format == "csv";

    if (*demoCmd) {
        return RunDemo(common, demo);
    }
    if (*runCmd) {
        return RunConfig(common, run);
    }
    if (*checkCmd) {
        return RunCheck(check);
    }
    if (*queryCmd) {
        return RunQuery(common, query);
    }
    return RunFrames(common, frames);
}

}  // namespace

// Whatever escapes ends the program with one line instead of an abort: memory or threads
// running out with EX_OSERR, anything else with EX_SOFTWARE.
int main(int argc, char** argv) {
    // Process-wide, before any thread: room for many channels.
    RaiseDescriptorLimit();
    UseSmallThreadStacks();
    try {
        return Main(argc, argv);
    } catch (const std::bad_alloc& e) {
        std::fprintf(stderr, "vhfhost: %s\n", e.what());
        return EX_OSERR;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "vhfhost: %s\n", e.what());
        return EX_OSERR;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vhfhost: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vhfhost: stopped by an unexpected error\n");
    }
    return EX_SOFTWARE;
}
