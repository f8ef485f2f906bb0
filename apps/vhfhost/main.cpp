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
#include "apps/vhfhost/service/Process.h"

namespace {

using namespace vhfhost;

// Bounds of the numeric options: anything longer or faster is a typing mistake, and a
// bound keeps every later duration computation in range.
constexpr double kMaxRunSeconds = 366.0 * 24 * 3600;  // a year
constexpr double kMaxClockFactor = 1e6;
constexpr long long kMaxReopenMs = 3600 * 1000;  // an hour
constexpr long long kMaxFrameCalls = 1000000;
// The largest 32-bit signed integer; it bounds RTU numbers as well as channel numbers.
constexpr long long kMaxChannelNumber = 2147483647;
constexpr double kMaxStatsSeconds = 24 * 3600;  // a day

// Ten significant digits keep the bounds readable in help and error texts: a year shows as
// 31622400, where the stream's default of six would give 3.16224e+07.
std::string Shown(double value) {
    std::ostringstream text;
    text << std::setprecision(10) << value;
    return text.str();
}

// A finite decimal number in [low, high] (`low` itself allowed only when `withLow`).
CLI::Validator NumberIn(double low, double high, bool withLow) {
    // Built once and captured by value, as are the bounds, because the validator runs during
    // parsing, long after this function has returned. With `low` 0 and `high` 86400 it reads "0 to
    // 86400", or "above 0 to 86400" when `low` itself is refused.
    const std::string range = (withLow ? "" : "above ") + Shown(low) + " to " + Shown(high);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // strtod stops at the first character it cannot use, so "5s" leaves `end` on the "s"
            // and is refused. Empty text needs its own test, as `end` then equals the end of the
            // text. "inf", "nan" and an overflowing "1e999" parse to the end, and isfinite turns
            // them away.
            if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
                return "\"" + text.substr(0, 20) + "\" is not a number";
            }
            if (value > high || value < low || (!withLow && value == low)) {
                return text.substr(0, 20) + " is out of range (" + range + ")";
            }
            // CLI11 takes an empty string as "valid" and any other as the error message.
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
            // For a number too large for long long, from_chars still moves `end` past all its
            // digits and reports result_out_of_range. Twenty nines therefore pass this test and
            // get the range message below, while "5.5" stops at the point and is called not a
            // whole number.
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

void AddModuleOption(CLI::App& command, std::string& module) {
    // CLI11 keeps a reference to `module` and writes it during parsing, so the variable must
    // outlive the parse. The same holds for every variable bound in the functions below.
    command
        .add_option("--module", module,
                    "module to load (default: $VZ_MODULE_PATH, else the module installed "
                    "beside the program)")
        ->type_name("PATH");
}

// How decoded frames are printed: `format` is read into `text`, turned into the choice
// once the line is parsed.
void AddFrameOptions(CLI::App& command, std::string& format, bool& quiet, bool csv = false) {
    // Only `query` asks for csv. The other subcommands refuse the word while parsing, so Dispatch
    // never meets it for them.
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
    command.add_flag("-q,--quiet", quiet, "print no decoded frames, only messages");
}

// How `demo` and `run` differ in their shared options.
struct RunDefaults {
    // Passed to NumberIn as `withLow`: `run --seconds 0` is accepted, `demo --seconds 0` is an
    // error.
    bool zeroRuns;  // 0 for --seconds and --clock-factor: until stopped, in real time
    const char* secondsHelp;
    const char* clockHelp;
    std::string storeDefault;  // the --store help's "(default: ...)"
};

// What `demo` and `run` both take, declared once.
void AddRunOptions(CLI::App& command, RunOptions& run, std::string& format,
                   const RunDefaults& defaults) {
    // Everything bound through `r` lands in the caller's own RunOptions, so `demo` and `run` keep
    // separate values. Only `format` is one string shared by both.
    RuntimeOptions& r = run.runtime;
    AddModuleOption(command, r.module);
    AddFrameOptions(command, format, r.quiet);
    command
        .add_option("--stats", r.stats,
                    "a status line per channel on stderr every SECONDS (and on SIGUSR1)")
        ->check(NumberIn(0, kMaxStatsSeconds, true))
        ->type_name("SECONDS");
    command
        .add_option("--http", r.http,
                    "serve /metrics, /status and a status page on [HOST:]PORT (host "
                    "default 127.0.0.1)")
        ->check(CLI::Validator(
            [](std::string& text) {
                std::string error;
                // The parse result serves only as a yes or no here; the option keeps the text as
                // typed. Since an empty string means valid, a refusal depends on
                // ParseListenAddress filling `error`.
                return ParseListenAddress(text, error) ? std::string() : error;
            },
            "[HOST:]PORT"))
        ->type_name("[HOST:]PORT");
    // capture_default_str reads the variable at this moment for the help text, so the caller's
    // defaults (15 seconds and factor 300 for `demo`) must be in place before this function runs.
    command.add_option("--seconds", run.seconds, defaults.secondsHelp)
        ->check(NumberIn(0, kMaxRunSeconds, defaults.zeroRuns))
        ->capture_default_str();
    command.add_option("--clock-factor", run.clockFactor, defaults.clockHelp)
        ->check(NumberIn(0, kMaxClockFactor, defaults.zeroRuns))
        ->capture_default_str();
    // Where decoded frames are kept and forwarded.
    StoreOptions& store = r.store;
    command
        .add_option(
            "--store", store.path,
            "keep decoded frames in this SQLite file (default: " + defaults.storeDefault + ")")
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

// The command line read into one place, with the subcommand that it names.
struct CommandLine {
    // The options hold references into this object, so it must stay where it was built, neither
    // copied nor moved, from the first Add function until Dispatch is done.
    CLI::App app{"Runs VHF radio channels through the VAZARA module and prints what they decode.",
                 "vhfhost"};
    std::string format = "json";
    // These defaults cover 15 × 300 = 4500 clock seconds, or 75 minutes of channel time, in a
    // quarter of a minute.
    RunOptions demo{.runtime = {}, .seconds = 15, .clockFactor = 300};  // a slot a second
    RunOptions run;
    SiteOptions site;
    QueryOptions query;
    CheckOptions check;
    FramesOptions frames;
    SendOptions send;
    // The words of `send`'s text as the shell split them; Dispatch joins them into `send.text`.
    std::vector<std::string> sendText;
    StatusOptions status;
    // The subcommand pointers are owned by `app`. Each is null until its Add function has run, and
    // Dispatch dereferences them without a test, so Main must call every Add function first.
    CLI::App* sendCmd = nullptr;
    CLI::App* statusCmd = nullptr;
    CLI::App* demoCmd = nullptr;
    CLI::App* runCmd = nullptr;
    CLI::App* queryCmd = nullptr;
    CLI::App* checkCmd = nullptr;
    CLI::App* framesCmd = nullptr;
};

void AddDemo(CommandLine& line) {
    line.demoCmd =
        line.app.add_subcommand("demo", "channels in test mode on in-memory ports, no hardware");
    // The initializer follows the field order of RunDefaults: zero not allowed, the two help
    // texts, then the store default shown in the help.
    AddRunOptions(*line.demoCmd, line.demo, line.format,
                  {false, "how long to run",
                   "clock seconds per real second (300: a test slot a second)", "none"});
}

void AddRun(CommandLine& line) {
    line.runCmd = line.app.add_subcommand(
        "run",
        "channels from a configuration file; stdin takes: send RTU HEX [TEXT], quit; SIGHUP "
        "reloads the file");
    CLI::App& run = *line.runCmd;
    // The file's path and --reopen-ms go to `line.site`, while the shared options go to
    // `line.run`; Dispatch hands both to RunConfig.
    run.add_option("config", line.site.config, "TOML configuration file")->required();
    AddRunOptions(run, line.run, line.format,
                  {true, "stop after this long (0: run until stopped)",
                   "run the clock this many times faster than real time (for tests; 0: "
                   "real time)",
                   std::string("[store] path, else ") + kDefaultStorePath});
    run.add_option("--reopen-ms", line.site.reopenMs,
                   "least wait before reopening a lost port (doubles while it fails)")
        ->check(IntegerIn(1, kMaxReopenMs))
        ->capture_default_str();
}

void AddQuery(CommandLine& line) {
    line.queryCmd = line.app.add_subcommand(
        "query", "prints stored frames as JSON Lines, oldest first, filtered");
    CLI::App& query = *line.queryCmd;
    QueryOptions& q = line.query;
    query.add_option("store", q.store, "the store (SQLite file)")->required();
    // The last argument adds csv to the formats this subcommand accepts.
    AddFrameOptions(query, line.format, q.quiet, true);
    query.add_option("--station", q.station, "only this station");
    query.add_option("--channel", q.channel, "only this channel");
    query.add_option("--kind", q.kind, "only this kind (self-report, wind, text, ...)");
    query.add_option("--protocol", q.protocol, "only frames of this protocol (BIN, TEXT, ...)");
    query.add_option("--since", q.since,
                     "received at or after this time: RFC 3339, a date (YYYY-MM-DD) or a span "
                     "back from now (-1h, -7d)");
    query.add_option("--until", q.until, "received before this time (as --since)");
    // Zero passes the check as well; the upper bound is simply the largest 64-bit value.
    query.add_option("--limit", q.limit, "only the newest N")
        ->check(IntegerIn(0, std::numeric_limits<std::int64_t>::max()));
    query.add_flag("--commands", q.commands,
                   "the commands queued (with their outcome events) instead of frames; "
                   "--since and --until then say when they were queued");
    query.add_option("--rtu", q.rtu, "with --commands: only this RTU's")
        ->check(IntegerIn(0, kMaxChannelNumber));
    query.add_option("--state", q.state,
                     "with --commands: only those whose last event is this (queued, written, "
                     "failed, expired, dropped, ...)");
}

void AddCheck(CommandLine& line) {
    line.checkCmd = line.app.add_subcommand(
        "check",
        "validates a configuration file without opening any device; prints every "
        "error and warning");
    line.checkCmd->add_option("config", line.check.config, "TOML configuration file")->required();
}

void AddFrames(CommandLine& line) {
    line.framesCmd = line.app.add_subcommand(
        "frames", "prints what a test generator appends to a fresh channel, in hex");
    CLI::App& frames = *line.framesCmd;
    FramesOptions& f = line.frames;
    frames.add_option("generator", f.generator, "one of: " + std::string(GeneratorNames()))
        ->required();
    AddModuleOption(frames, f.module);
    frames.add_option("--calls", f.calls, "how many calls")
        ->check(IntegerIn(0, kMaxFrameCalls))
        ->capture_default_str();
    frames.add_option("--at", f.at,
                      "local date-time the clock stands at, 'YYYY-MM-DD HH:MM:SS' "
                      "(default: now)");
    frames.add_option("--channel", f.channel, "the channel's number")
        ->check(IntegerIn(0, kMaxChannelNumber))
        ->capture_default_str();
}

void AddSend(CommandLine& line) {
    line.sendCmd = line.app.add_subcommand(
        "send",
        "queues a command on a running program through its control socket and prints "
        "its outcome events");
    CLI::App& send = *line.sendCmd;
    SendOptions& s = line.send;
    // Positionals are filled in the order they are declared: rtu, hex, then text. Text is bound to
    // a vector and takes the remaining words, so it has to stay last.
    send.add_option("rtu", s.rtu, "the RTU's number ([[rtu]])")
        ->required()
        ->check(IntegerIn(0, kMaxChannelNumber));
    send.add_option("hex", s.hex, "the command bytes in hex")->required();
    send.add_option("text", line.sendText, "what the command does, for the message lines");
    send.add_option("--socket", s.socket, "the control socket")->capture_default_str();
    // The lower bound itself is allowed here, because 0 has a meaning of its own.
    send.add_option("--wait", s.wait,
                    "seconds to wait for the outcome (0: only until it is queued)")
        ->check(NumberIn(0, kMaxRunSeconds, true))
        ->capture_default_str();
    send.add_option("--id", s.id, "the command's id (default: one the program makes)");
    send.add_option("--due", s.due, "not before this RFC 3339 time");
    send.add_option("--expires", s.expires,
                    "not after this RFC 3339 time (default: one retry interval past due)");
}

void AddStatus(CommandLine& line) {
    line.statusCmd = line.app.add_subcommand(
        "status", "prints a running program's status lines, read through its control socket");
    line.statusCmd->add_option("--socket", line.status.socket, "the control socket")
        ->capture_default_str();
}

// Runs the subcommand the line names.
int Dispatch(CommandLine& line, Output& output) {
    // "csv" has no FrameFormat of its own: it falls through to Json in this chain, and the flag
    // set next is what tells RunQuery to write rows.
    const FrameFormat format = line.format == "text"   ? FrameFormat::Text
                               : line.format == "line" ? FrameFormat::Line
                                                       : FrameFormat::Json;
    line.query.csv = line.format == "csv";
    // The one parsed format is copied to each subcommand that prints frames; only the copy of the
    // one that runs is used.
    line.demo.runtime.format = format;
    line.run.runtime.format = format;
    line.query.format = format;
    // An App tests true once the parser has met it on the line. Main requires exactly one
    // subcommand, so the order of these tests does not matter.
    if (*line.demoCmd) {
        return RunDemo(output, line.demo);
    }
    if (*line.runCmd) {
        return RunConfig(output, line.run, line.site);
    }
    if (*line.checkCmd) {
        return RunCheck(output, line.check);
    }
    if (*line.queryCmd) {
        return RunQuery(output, line.query);
    }
    if (*line.sendCmd) {
        for (const std::string& word : line.sendText) {
            // Joins the words with single spaces and none in front: "open" and "gate" become "open
            // gate".
            line.send.text += (line.send.text.empty() ? "" : " ") + word;
        }
        return RunSend(line.send);
    }
    if (*line.statusCmd) {
        return RunStatus(line.status);
    }
    // Reached by elimination, with no test of `framesCmd`. A new subcommand needs its own branch
    // above, or it would run this one.
    return RunFrames(output, line.frames);
}

// The process-wide settings come first, before the line is read and before any thread.
int Main(int argc, char** argv) {
    // Declared first and so destroyed last, after `output`, which is built on the descriptors this
    // object supplies.
    const ProcessSetup process;
    CommandLine line;
    // Exactly one: a line with none, or with two, is a parse error.
    line.app.require_subcommand(1);
    line.app.set_version_flag("--version", std::string("vhfhost ") + VZ_VERSION);
    AddDemo(line);
    AddRun(line);
    AddQuery(line);
    AddCheck(line);
    AddFrames(line);
    AddSend(line);
    AddStatus(line);
    const std::string version = std::string("vhfhost ") + VZ_VERSION;
    std::string names;
    // The empty filter makes CLI11 return every declared subcommand; without an argument it would
    // return only those parsed, which is none yet. The loop must therefore follow the Add calls.
    // It gives each subcommand --version too, and builds the list "demo, run, query, check,
    // frames, send, status, help" for the message below.
    for (CLI::App* sub : line.app.get_subcommands({})) {
        sub->set_version_flag("--version", version);
        names += sub->get_name() + ", ";
    }
    names += "help";
    // Errors say whose they are, as the program's own lines do.
    line.app.failure_message([](const CLI::App* app, const CLI::Error& e) {
        return "vhfhost: " + CLI::FailureMessage::simple(app, e);
    });
    // `vhfhost help [SUBCOMMAND]`, and a word that is no subcommand named as such.
    if (argc >= 2 && argv[1][0] != '-') {
        const std::string word = argv[1];
        const std::string topic = argc >= 3 ? argv[2] : "";
        CLI::App* sub = nullptr;
        for (CLI::App* s : line.app.get_subcommands({})) {
            // With "help" the topic is looked up, otherwise the word itself. A plain `help` has an
            // empty topic that matches nothing, which leaves `sub` null and prints the general
            // help.
            if (s->get_name() == (word == "help" ? topic : word)) {
                sub = s;
            }
        }
        // `help run` prints the help of `run` and `help nope` falls to the error below. `help run
        // extra` has too many words for this branch but a known topic, so it passes both tests and
        // is left to the parser.
        if (word == "help" && argc <= 3 && (topic.empty() || sub != nullptr)) {
            std::fputs((sub != nullptr ? sub->help("vhfhost") : line.app.help()).c_str(), stdout);
            return EX_OK;
        }
        if (sub == nullptr) {
            // Names the word that failed: for `help nope` that is "nope", not "help".
            const std::string what = word == "help" ? topic : word;
            std::fprintf(stderr, "vhfhost: no subcommand \"%s\" (%s)\n", what.c_str(),
                         names.c_str());
            return EX_USAGE;
        }
    }
    try {
        // The validators and the writes into `line` happen inside this call; until then the
        // options hold their defaults.
        line.app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // Success derives from ParseError, so this handler must come first, or --help and
        // --version would end with EX_USAGE. Here exit prints the requested text and returns 0.
        return line.app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; CLI11's own status is dropped in favour of the
        // sysexits one.
        line.app.exit(e);
        return EX_USAGE;
    }
    // Built only after a successful parse, so help, version and usage errors return without it.
    Output output(stdout, stderr, {process.FramesFd(), process.MessagesFd(), process.Journal()});
    return Dispatch(line, output);
}

}  // namespace

// Whatever escapes ends the program with one line instead of an abort: memory or threads
// running out with EX_OSERR, anything else with EX_SOFTWARE.
int main(int argc, char** argv) {
    // bad_alloc and system_error both derive from std::exception, so their handlers have to stand
    // before the general one to keep their own status.
    try {
        return Main(argc, argv);
    } catch (const std::bad_alloc& e) {
        std::fprintf(stderr, "vhfhost: %s\n", e.what());
        return EX_OSERR;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "vhfhost: %s\n", e.what());
        // Any std::system_error that gets this far ends with this status, whichever call raised
        // it.
        return EX_OSERR;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vhfhost: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vhfhost: stopped by an unexpected error\n");
    }
    // The last two handlers do not return, so both arrive here.
    return EX_SOFTWARE;
}
