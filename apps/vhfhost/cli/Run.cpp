// `vhfhost run CONFIG`: real channels from a configuration file.

#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>

#include "apps/vhfhost/cli/Commands.h"
#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/format/Encoding.h"
#include "apps/vhfhost/run/Channels.h"
#include "apps/vhfhost/run/Console.h"
#include "apps/vhfhost/run/Module.h"
#include "apps/vhfhost/run/Runtime.h"
#include "apps/vhfhost/service/Service.h"
#include "apps/vhfhost/service/Signals.h"
#include "apps/vhfhost/status/Monitor.h"
#include "host/HostSide.h"
#include "host/PortFactory.h"
#include "platform/Clock.h"

namespace vhfhost {
namespace {

using Clock = std::chrono::steady_clock;

// Queues what a console line asks for; false when the program should stop.
bool HandleLine(const std::string& line, const HostConfig& config, ChannelSet& channels,
                Output& output) {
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
    const RtuConfig* rtu = config.FindRtu(command.rtu);
    if (rtu == nullptr) {
        output.Note("stdin: send: RTU " + std::to_string(command.rtu) +
                    " is not configured ([[rtu]])");
        return true;
    }
    if (channels.Find(rtu->channel) == nullptr) {
        output.Note("stdin: send: channel " + std::to_string(rtu->channel) + " is not running");
        return true;
    }
    auto queued = std::make_unique<CZELCommand>();
    queued->m_nType = 0;
    queued->m_nRTU = rtu->number;
    queued->m_strProtocolName = rtu->protocol;
    queued->m_tmDue = CTime::GetCurrentTime();
    if (!Utf8ToGbk(command.text, queued->m_strText)) {
        queued->m_strText = command.text;
    }
    queued->m_arrBytes.Add(command.bytes.data(), static_cast<int>(command.bytes.size()));
    channels.Queue(rtu->channel, std::move(queued));
    output.Note("queued " + std::to_string(command.bytes.size()) + " bytes for RTU " +
                std::to_string(rtu->number) + " on channel " + std::to_string(rtu->channel));
    return true;
}

// The running channels and RTUs, brought to a configuration and later to a new one.
class Site {
public:
    Site(const VhfModule& module, Output& output, FrameOutput& frames, FrameTally& tally,
         HostCounters& counters, const RunOptions& options)
        : m_output(output),
          m_tally(tally),
          m_counters(counters),
          m_options(options),
          m_channels(module, output, FrameRoute{&frames.Stage(), &tally}) {}

    // Channels gone from `next` are stopped, new ones made, changed ones made again; the
    // others are not touched. The RTUs and the frame sink follow `next`. Channels made
    // here start with Start().
    void Apply(const HostConfig& next) {
        std::size_t added = 0;
        std::size_t removed = 0;
        std::size_t restarted = 0;
        for (const ChannelConfig& old : m_config.channels) {
            const ChannelConfig* now = next.FindChannel(old.number);
            if (now == nullptr || !now->SameSettings(old)) {
                const std::size_t dropped = m_channels.Remove(old.number);
                if (dropped > 0) {
                    m_output.Note("channel " + std::to_string(old.number) + ": " +
                                      std::to_string(dropped) + " queued command(s) dropped",
                                  Priority::Warning);
                }
                ++(now == nullptr ? removed : restarted);
            }
        }
        for (const RtuConfig& old : m_config.rtus) {
            if (next.FindRtu(old.number) == nullptr) {
                host::RemoveRTUDef(old.number);
            }
        }
        for (const RtuConfig& r : next.rtus) {
            CRTUDef def;
            def.m_nRTU = r.number;
            def.m_strName = r.name;
            def.m_strProtocol = r.protocol;
            host::PutRTUDef(def);
            // Never heard: its last exchange is the earliest time, so it counts as asleep.
            // One heard before keeps its state.
            host::AddRTUState(r.number);
        }
        InstallSiteLabels(MakeSiteLabels(next));
        for (const ChannelConfig& c : next.channels) {
            if (m_channels.Find(c.number) == nullptr) {
                added += AddChannel(c, next) ? 1 : 0;
            } else {
                m_channels.SetRtus(c.number, RtusOf(next, c.number));
            }
        }
        if (m_applied) {
            m_output.Note("reloaded " + m_options.config + ": " +
                          std::to_string(added - restarted) + " channel(s) added, " +
                          std::to_string(removed) + " removed, " + std::to_string(restarted) +
                          " restarted, " + std::to_string(m_channels.Size() - added) +
                          " running on");
        }
        m_applied = true;
        m_config = next;
    }

    bool Start(std::string& error) { return m_channels.Start(error); }
    void Stop() { m_channels.Stop(); }

    const HostConfig& Config() const { return m_config; }
    ChannelSet& Channels() { return m_channels; }

    std::string Status() const {
        return std::to_string(m_channels.UpCount()) + " of " + std::to_string(m_channels.Size()) +
               " channel(s) up, " + std::to_string(m_tally.Total()) + " frame(s) decoded";
    }

private:
    // The port is not opened here: the channel opens it on its first pass, and one that
    // is missing or will not open starts down, is reported once by the channel and is
    // tried again with the back-off of a lost port.
    bool AddChannel(const ChannelConfig& c, const HostConfig& config) {
        std::string error;
        std::unique_ptr<CPort> port = MakePort(c.port, c.Serial(), error);
        if (!port) {
            m_output.Note("channel " + std::to_string(c.number) + ": " + error, Priority::Error);
            return false;
        }
        ChannelSetup setup;
        setup.record.m_nChannel = c.number;
        setup.record.m_strName = c.name;
        setup.record.m_strProtocols = c.protocols;
        setup.record.m_strRelayProtocols = c.relayProtocols;
        setup.record.m_nRetryMinutes = c.retryMinutes;
        setup.record.m_strParam = c.param;
        setup.port = std::move(port);
        setup.reopenInterval = std::chrono::milliseconds(std::max(m_options.reopenMs, 1));
        setup.counters = m_counters.Add(c.number, c.name, c.port);
        setup.rtus = RtusOf(config, c.number);
        for (int rtu : setup.rtus) {
            if (setup.counters != nullptr) {
                setup.counters->Configure(rtu);
            }
        }
        if (m_channels.Add(std::move(setup), error) == nullptr) {
            m_output.Note(error, Priority::Error);
            return false;
        }
        return true;
    }

    static std::vector<int> RtusOf(const HostConfig& config, int channel) {
        std::vector<int> rtus;
        for (const RtuConfig& r : config.rtus) {
            if (r.channel == channel) {
                rtus.push_back(r.number);
            }
        }
        return rtus;
    }

    Output& m_output;
    FrameTally& m_tally;
    HostCounters& m_counters;
    const RunOptions& m_options;
    ChannelSet m_channels;
    HostConfig m_config;
    bool m_applied = false;
};

}  // namespace

int RunConfig(const CommonOptions& common, const RunOptions& options) {
    ProcessSignals signals;
    Output output(stdout, stderr);
    StoreAndForward store(output);  // a sink of the stage: made before it, ended after it
    FrameOutput frames(output, common.format, common.quiet);
    FrameTally tally;
    Monitor monitor(output, common.format, common.stats);
    HostScope host;
    ServiceNotifier notifier;

    ConfigProblems problems;
    const std::optional<HostConfig> config = LoadConfig(options.config, IsHostProtocol, problems);
    ReportConfigProblems(output, problems);
    if (!config) {
        return EX_CONFIG;
    }
    if (options.clockFactor > 0) {
        platform::CClock::RunFast(platform::CClock::Now(), options.clockFactor);
    }
    const std::unique_ptr<VhfModule> module = LoadModule(common.module, output);
    if (!module) {
        return EX_CONFIG;
    }
    std::string error;
    // The store and the broker of the first reading stay for the run; a reload does not
    // change them.
    if (!store.Start(options.store, &*config, kDefaultStorePath, frames.Stage(), error)) {
        output.Note(error, Priority::Error);
        return EX_USAGE;
    }

    Site site(*module, output, frames, tally, monitor.Counters(), options);
    site.Apply(*config);
    // A reload keeps the endpoint where it was first put.
    if (!monitor.Start(common.http.empty() ? config->httpListen : common.http, error)) {
        output.Note(error, Priority::Error);
        return EX_UNAVAILABLE;
    }
    if (!site.Start(error)) {
        output.Note(error, Priority::Error);
        return EX_OSERR;
    }
    output.Note("running " + std::to_string(site.Channels().Size()) + " channel(s) from " +
                options.config + "; " + std::string(kConsoleHelp));
    notifier.Ready(site.Status());

    const Clock::time_point deadline =
        options.seconds > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(options.seconds))
                            : Clock::time_point::max();
    // The watchdog hears from the program only while every channel finishes its passes:
    // each period the channels are asked for a pass, and the next period checks that each
    // made one.
    const auto watchdog = notifier.WatchdogInterval();
    Clock::time_point probed = Clock::now();
    Clock::time_point nextPing = probed + watchdog;
    std::optional<int> stuck;
    Clock::time_point nextStatus = probed;
    std::chrono::milliseconds tick(100);
    if (watchdog.count() > 0) {
        tick = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(watchdog),
                          std::chrono::milliseconds(1), tick);
    }
    bool stdinOpen = true;
    bool running = true;
    LineBuffer lines;
    while (running) {
        const ProcessSignals::Wake wake = signals.Wait(tick, stdinOpen ? STDIN_FILENO : -1);
        if (wake.Stop()) {
            output.Note(std::string("stopping on ") + SignalName(wake.signal));
            break;
        }
        if (wake.Reload()) {
            notifier.Reloading();
            output.Note("SIGHUP: reading " + options.config + " again");
            ConfigProblems next;
            const std::optional<HostConfig> reread =
                LoadConfig(options.config, IsHostProtocol, next);
            ReportConfigProblems(output, next);
            if (reread) {
                site.Apply(*reread);
                if (!site.Start(error)) {
                    output.Note(error, Priority::Error);
                }
            } else {
                output.Note("the new configuration is not valid; the running one stays",
                            Priority::Error);
            }
            notifier.Ready(site.Status());
        }
        if (wake.input) {
            char buffer[4096];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) {
                lines.Append(std::string_view(buffer, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                stdinOpen = false;
                lines.Append("\n");
            }
            std::string line;
            for (LineBuffer::Next next;
                 running && (next = lines.Take(line)) != LineBuffer::Next::None;) {
                if (next == LineBuffer::Next::TooLong) {
                    output.Note("stdin: line longer than " + std::to_string(kMaxConsoleLine) +
                                " bytes, ignored");
                } else {
                    running = HandleLine(line, site.Config(), site.Channels(), output);
                }
            }
        }
        const Clock::time_point now = Clock::now();
        if (now >= nextStatus) {
            // Once a second, not each turn: it reads every channel's counts.
            notifier.Status(site.Status());
            nextStatus = now + std::chrono::seconds(1);
        }
        if (watchdog.count() > 0 && now >= nextPing) {
            const std::optional<int> late = site.Channels().Stuck(probed);
            if (!late) {
                notifier.Watchdog();
            } else if (late != stuck) {
                output.Note("channel " + std::to_string(*late) +
                                " has finished no pass for a watchdog period; the watchdog is "
                                "not told the program is alive",
                            Priority::Error);
            }
            stuck = late;
            probed = now;
            site.Channels().Probe();
            nextPing = now + watchdog;
        }
        if (output.Broken() || now >= deadline) {
            break;
        }
    }
    notifier.Stopping();
    site.Stop();
    frames.Stop();
    store.Stop(std::chrono::seconds(2));
    output.Note("stopped; " + std::to_string(tally.Total()) + " frame(s) decoded");
    return EndStatus(output, tally.Total());
}

}  // namespace vhfhost
