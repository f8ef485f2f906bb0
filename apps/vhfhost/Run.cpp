// `vhfhost run CONFIG`: real channels from a configuration file.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>

#include "apps/vhfhost/Channels.h"
#include "apps/vhfhost/Config.h"
#include "apps/vhfhost/Console.h"
#include "apps/vhfhost/Encoding.h"
#include "apps/vhfhost/Module.h"
#include "apps/vhfhost/Monitor.h"
#include "apps/vhfhost/Session.h"
#include "apps/vhfhost/Signals.h"
#include "host/HostSide.h"
#include "host/PortFactory.h"
#include "platform/Clock.h"

namespace vhfhost {
namespace {

using Clock = std::chrono::steady_clock;

std::string Where(const RunOptions& options, const ChannelConfig& c, std::size_t index) {
    return options.config + ":" + std::to_string(c.line) + ": channel[" + std::to_string(index) +
           "].port";
}

// Queues what a console line asks for; false when the program should stop.
bool HandleLine(const std::string& line, const HostConfig& config, ChannelSet& channels,
                Output& output) {
    // A line that cannot be parsed or carried out is answered with a note and still returns true;
    // only the quit command returns false and ends the program.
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
    // A configured channel can be absent from the running set, because a port that could not be
    // made leaves its channel out while the configuration still lists it.
    if (channels.Find(rtu->channel) == nullptr) {
        output.Note("stdin: send: channel " + std::to_string(rtu->channel) + " is not running");
        return true;
    }
    auto queued = std::make_unique<CZELCommand>();
    queued->m_nType = 0;
    queued->m_nRTU = rtu->number;
    queued->m_strProtocolName = rtu->protocol;
    queued->m_tmDue = CTime::GetCurrentTime();
    // Text that does not convert to GBK is kept as it was typed. The bytes are added separately
    // below, so the command is queued either way.
    if (!Utf8ToGbk(command.text, queued->m_strText)) {
        queued->m_strText = command.text;
    }
    queued->m_arrBytes.Add(command.bytes.data(), static_cast<int>(command.bytes.size()));
    // Ownership goes to the channel set here, which is why the note below takes its numbers from
    // the parsed command and the RTU and not from the queued object.
    channels.Queue(rtu->channel, std::move(queued));
    output.Note("queued " + std::to_string(command.bytes.size()) + " bytes for RTU " +
                std::to_string(rtu->number) + " on channel " + std::to_string(rtu->channel));
    return true;
}

}  // namespace

int RunConfig(const CommonOptions& common, const RunOptions& options) {
    StopSignals signals;
    Output output(stdout, stderr);
    FrameOutput frames(output, common);
    FrameTally tally;
    Monitor monitor(output, common.format, common.stats);
    HostScope host;

    std::string error;
    const std::optional<HostConfig> config = LoadConfig(options.config, IsHostProtocol, error);
    if (!config) {
        output.Note(error);
        return 1;
    }
    if (options.clockFactor > 0) {
        platform::CClock::RunFast(platform::CClock::Now(), options.clockFactor);
    }
    const std::unique_ptr<VhfModule> module =
        VhfModule::Load(ResolveModulePath(common.module), error);
    if (!module) {
        output.Note(error);
        return 1;
    }

    std::map<int, int> rtuChannels;
    for (const RtuConfig& r : config->rtus) {
        CRTUDef def;
        def.m_nRTU = r.number;
        def.m_strName = r.name;
        def.m_strProtocol = r.protocol;
        host::PutRTUDef(def);
        // Never heard: its last exchange is the earliest time, so it counts as asleep.
        host::AddRTUState(r.number);
        rtuChannels[r.number] = r.channel;
    }
    InstallFrameSink(frames.Stage(), tally, std::move(rtuChannels), &monitor.Counters());

    ChannelSet channels(*module, output, [&frames] { frames.Stage().Flush(); });
    for (std::size_t i = 0; i < config->channels.size(); ++i) {
        const ChannelConfig& c = config->channels[i];
        std::unique_ptr<CPort> port = MakePort(c.port, c.baud, error);
        if (!port) {
            output.Note(Where(options, c, i) + ": " + error);
            return 1;
        }
        if (!port->Open()) {
            const std::string why = port->LastError();
            output.Note(Where(options, c, i) + ": cannot open " + port->Describe() +
                        (why.empty() ? "" : ": " + why));
            return 1;
        }
        ChannelSetup setup;
        setup.record.m_nChannel = c.number;
        setup.record.m_strName = c.name;
        setup.record.m_strProtocols = c.protocols;
        setup.record.m_strRelayProtocols = c.relayProtocols;
        setup.record.m_nRetryMinutes = c.retryMinutes;
        setup.record.m_strParam = c.param;
        setup.port = std::move(port);
        setup.reopenInterval = std::chrono::milliseconds(std::max(options.reopenMs, 1));
        setup.counters = monitor.Counters().Add(c.number, c.name, c.port);
        for (const RtuConfig& r : config->rtus) {
            if (r.channel == c.number && setup.counters != nullptr) {
                setup.counters->Configure(r.number);
            }
        }
        if (channels.Add(std::move(setup), error) == nullptr) {
            output.Note(error);
            return 1;
        }
    }
    if (!monitor.Start(common.http.empty() ? config->httpListen : common.http, error) ||
        !channels.Start(error)) {
        output.Note(error);
        return 1;
    }
    output.Note("running " + std::to_string(channels.Size()) + " channel(s) from " +
                options.config + "; " + std::string(kConsoleHelp));

    const Clock::time_point deadline =
        options.seconds > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(options.seconds))
                            : Clock::time_point::max();
    bool stdinOpen = true;
    bool running = true;
    LineBuffer lines;
    while (running) {
        const StopSignals::Wake wake =
            signals.Wait(std::chrono::milliseconds(100), stdinOpen ? STDIN_FILENO : -1);
        if (wake.signal != 0) {
            output.Note(std::string("stopping on ") +
                        (wake.signal == SIGINT ? "SIGINT" : "SIGTERM"));
            break;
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
            while (running && lines.Next(line)) {
                running = HandleLine(line, *config, channels, output);
            }
        }
        if (output.Broken() || Clock::now() >= deadline) {
            break;
        }
    }
    channels.Stop();
    frames.Stop();
    output.Note("stopped; " + std::to_string(tally.Total()) + " frame(s) decoded");
    return 0;
}

}  // namespace vhfhost
