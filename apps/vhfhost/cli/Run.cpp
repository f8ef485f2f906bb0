// `vhfhost run CONFIG`: real channels from a configuration file.

#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>

#include "apps/vhfhost/broker/CommandTopic.h"
#include "apps/vhfhost/cli/Commands.h"
#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/format/Encoding.h"
#include "apps/vhfhost/run/Channels.h"
#include "apps/vhfhost/run/Commands.h"
#include "apps/vhfhost/run/Console.h"
#include "apps/vhfhost/run/ControlSocket.h"
#include "apps/vhfhost/run/Module.h"
#include "apps/vhfhost/run/Runtime.h"
#include "apps/vhfhost/run/Site.h"
#include "apps/vhfhost/service/Service.h"
#include "apps/vhfhost/service/Signals.h"
#include "apps/vhfhost/status/Status.h"
#include "apps/vhfhost/store/Commands.h"
#include "host/HostSide.h"
#include "platform/Clock.h"

namespace vhfhost {
namespace {

using Clock = std::chrono::steady_clock;

// Queues what a console line asks for; false when the program should stop.
bool HandleLine(const std::string& line, CommandDesk& desk, Output& output) {
    ConsoleCommand command;
    std::string error;
    if (!ParseConsoleLine(line, command, error)) {
        output.Note("stdin: " + error);
        return true;
    }
    switch (command.kind) {
        case ConsoleCommand::Kind::Nothing:
            return true;
        case ConsoleCommand::Kind::Quit:
            return false;
        case ConsoleCommand::Kind::Help:
            output.Note(kConsoleHelp);
            return true;
        case ConsoleCommand::Kind::Send:
            break;
    }
    CommandRequest request;
    request.rtu = command.rtu;
    request.bytes = std::move(command.bytes);
    request.text = std::move(command.text);
    request.source = "stdin";
    desk.Submit(std::move(request));
    return true;
}

// The control socket where [control] puts it. One that was asked for and cannot be made
// stops the program; the default one is left out with a line saying why.
bool StartControl(ControlSocket& control, const HostConfig& config, Output& output) {
    const std::string path = config.controlSocket.value_or(kDefaultControlSocket);
    if (path.empty()) {
        return true;
    }
    std::string error;
    if (!config.controlSocket) {
        const std::string folder = std::filesystem::path(path).parent_path();
        if (!std::filesystem::is_directory(folder)) {
            output.Note("no control socket: " + folder +
                        " does not exist (the service makes it; [control] socket names another "
                        "place)");
            return true;
        }
        if (!control.Start(path, error)) {
            output.Note(error + "; running without a control socket", Priority::Warning);
        }
        return true;
    }
    if (!control.Start(path, error)) {
        output.Note(error, Priority::Error);
        return false;
    }
    return true;
}

// The service manager's watchdog hears from the program only while every channel
// finishes its passes: each period the channels are asked for a pass, and the next period
// checks that each made one.
class Watchdog {
public:
    Watchdog(ServiceNotifier& notifier, Output& output)
        : m_notifier(notifier),
          m_output(output),
          m_period(notifier.WatchdogInterval()),
          m_probed(Clock::now()),
          m_next(m_probed + m_period) {}

    // How often the main loop must look at least.
    std::chrono::milliseconds Tick() const {
        std::chrono::milliseconds tick(100);
        if (m_period.count() > 0) {
            tick = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(m_period),
                              std::chrono::milliseconds(1), tick);
        }
        return tick;
    }

    void Check(Clock::time_point now, ChannelSet& channels) {
        if (m_period.count() == 0 || now < m_next) {
            return;
        }
        const std::optional<int> late = channels.Stuck(m_probed);
        if (!late) {
            m_notifier.Watchdog();
        } else if (!m_stuckKnown || *late != m_stuck) {
            m_output.Note("channel " + std::to_string(*late) +
                              " has finished no pass for a watchdog period; the watchdog is "
                              "not told the program is alive",
                          Priority::Error);
        }
        m_stuckKnown = late.has_value();
        m_stuck = late.value_or(0);
        m_probed = now;
        channels.Probe();
        m_next = now + m_period;
    }

private:
    ServiceNotifier& m_notifier;
    Output& m_output;
    std::chrono::microseconds m_period;
    Clock::time_point m_probed;
    Clock::time_point m_next;
    // The channel found stuck last time, if one was (two plain fields: GCC 12 at -O3
    // takes an optional member for uninitialized).
    bool m_stuckKnown = false;
    int m_stuck = 0;
};

// Takes what stdin has and handles each whole line; false when a line asks to stop.
bool ReadConsole(LineBuffer& lines, bool& stdinOpen, CommandDesk& desk, Output& output) {
    char buffer[4096];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
        lines.Append(std::string_view(buffer, static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        stdinOpen = false;
        lines.Append("\n");
    }
    std::string line;
    for (LineBuffer::Next next; (next = lines.Take(line)) != LineBuffer::Next::None;) {
        if (next == LineBuffer::Next::TooLong) {
            output.Note("stdin: line longer than " + std::to_string(kMaxConsoleLine) +
                        " bytes, ignored");
        } else if (!HandleLine(line, desk, output)) {
            return false;
        }
    }
    return true;
}

// Until a stop signal, "quit", a broken stdout or the end of --seconds: reloads on
// SIGHUP, console lines, the watchdog and the service manager's status line.
void Serve(Runtime& runtime, Site& site, ServiceNotifier& notifier, double seconds) {
    Output& output = runtime.Out();
    ProcessSignals signals;
    const Clock::time_point deadline =
        seconds > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(seconds))
                    : Clock::time_point::max();
    Watchdog watchdog(notifier, output);
    Clock::time_point nextStatus = Clock::now();
    bool stdinOpen = true;
    LineBuffer lines;
    for (;;) {
        const ProcessSignals::Wake wake =
            signals.Wait(watchdog.Tick(), stdinOpen ? STDIN_FILENO : -1);
        if (wake.Stop()) {
            output.Note(std::string("stopping on ") + SignalName(wake.signal));
            return;
        }
        if (wake.Reload()) {
            notifier.Reloading();
            site.Reload();
            notifier.Ready(site.Status());
        }
        if (wake.input && !ReadConsole(lines, stdinOpen, runtime.Desk(), output)) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (now >= nextStatus) {
            // Once a second, not each turn: it reads every channel's counts.
            notifier.Status(site.Status());
            nextStatus = now + std::chrono::seconds(1);
        }
        watchdog.Check(now, runtime.Channels());
        if (output.Broken() || now >= deadline) {
            return;
        }
    }
}

}  // namespace

int RunConfig(Output& output, const RunOptions& options, const SiteOptions& siteOptions) {
    // The commands kept in the store: made before the runtime, whose channels tell it
    // their outcomes until they stop, and ended after it.
    std::unique_ptr<CommandStore> journal;
    Runtime runtime(output, options.runtime);
    ServiceNotifier notifier;
    Site site(runtime, siteOptions.config, std::chrono::milliseconds(siteOptions.reopenMs));

    // The first reading, for the start; the site keeps its own copy for the run.
    std::optional<HostConfig> config = site.Read();
    if (!config) {
        return EX_CONFIG;
    }
    if (options.clockFactor > 0) {
        platform::CClock::RunFast(platform::CClock::Now(), options.clockFactor);
    }
    // The store and the broker of the first reading stay for the run; a reload does not
    // change them.
    if (const int status = runtime.Open(&*config, kDefaultStorePath); status != EX_OK) {
        return status;
    }
    if (const std::string unknown =
            UnknownChannelType(*config, siteOptions.config, runtime.Module());
        !unknown.empty()) {
        output.Note(unknown, Priority::Error);
        return EX_CONFIG;
    }
    if (runtime.Store().Enabled()) {
        std::string error;
        journal = CommandStore::Open(runtime.Store().Path(), CommandStore::Mode::ReadWrite, error);
        if (!journal) {
            output.Note(error + "; commands are not kept", Priority::Error);
        } else if (config->store) {
            journal->SetKeep(config->store->keep);
        }
        runtime.Desk().SetJournal(journal.get());
    }
    site.Apply(*config);
    // A reload keeps the endpoint where it was first put.
    const std::string& http = options.runtime.http;
    if (const int status = runtime.Start(http.empty() ? config->httpListen : http);
        status != EX_OK) {
        return status;
    }
    if (journal) {
        // What was still waiting when the program last stopped goes out now, unless it
        // expired meanwhile.
        for (const KeptCommand& command : journal->Waiting()) {
            runtime.Desk().Resume(command);
        }
    }
    ControlSocket control(output, runtime.Desk(), [&runtime] {
        return StatusLines(TakeSnapshot(runtime.Counters()), nullptr);
    });
    if (!StartControl(control, *config, output)) {
        runtime.Stop();
        return EX_CANTCREAT;
    }
    std::unique_ptr<CommandTopic> broker;
    if (config->mqtt && config->mqtt->commands) {
        CommandDesk& desk = runtime.Desk();
        CommandTopic::Handlers handlers;
        handlers.submit = [&desk](CommandRequest request, OutcomeListener listener) {
            return desk.Submit(std::move(request), std::move(listener));
        };
        handlers.relay = [&relays = runtime.Relays()](int channel, std::string_view station,
                                                      std::span<const std::uint8_t> bytes) {
            return relays.Send(channel, station, bytes);
        };
        handlers.channelOf = [&desk](int rtu) { return desk.ChannelOf(rtu); };
        handlers.report = [&output](const std::string& line) {
            output.Note(line, Priority::Warning);
        };
        handlers.note = [&output](const std::string& line) { output.Note(line); };
        std::string error;
        broker = CommandTopic::Start(*config->mqtt, std::move(handlers), error);
        if (!broker) {
            output.Note(error + "; taking no commands from the broker", Priority::Error);
        }
    }
    // Started: the reading is let go, which is a second copy of every channel's settings.
    config.reset();
    output.Note("running " + std::to_string(runtime.Channels().Size()) + " channel(s) from " +
                site.Path() + "; " + std::string(kConsoleHelp));
    notifier.Ready(site.Status());
    Serve(runtime, site, notifier, options.seconds);
    notifier.Stopping();
    broker.reset();
    control.Stop();
    runtime.Stop();
    output.Note("stopped; " + std::to_string(runtime.Counters().FramesDecoded()) +
                " frame(s) decoded");
    return runtime.EndStatus();
}

}  // namespace vhfhost
