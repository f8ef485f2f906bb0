#include "apps/vhfhost/run/Site.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "host/HostSide.h"
#include "host/PortFactory.h"

namespace vhfhost {
namespace {

// The settings of a section as they would be used, where it stands in the file aside.
std::optional<StoreConfig> Settings(std::optional<StoreConfig> store) {
    if (store) {
        store->line = 0;
    }
    return store;
}

// `lineUrl`: --mqtt names the broker, and the file's url does not count.
std::optional<MqttConfig> Settings(std::optional<MqttConfig> mqtt, bool lineUrl) {
    if (mqtt) {
        mqtt->where.clear();
        if (lineUrl) {
            mqtt->url.clear();
        }
    }
    return mqtt;
}

// The configured RTUs whose commands go out on `channel`.
std::vector<int> RtusOf(const HostConfig& config, int channel) {
    std::vector<int> rtus;
    for (const RtuConfig& r : config.rtus) {
        if (r.channel == channel) {
            rtus.push_back(r.number);
        }
    }
    return rtus;
}

// The same port with the same line settings.
bool SameLine(const ChannelConfig& a, const ChannelConfig& b) {
    return a.port == b.port && a.baud == b.baud && a.dataBits == b.dataBits &&
           a.parity == b.parity && a.stopBits == b.stopBits && a.flow == b.flow;
}

}  // namespace

Site::Site(Runtime& runtime, std::string path, std::chrono::milliseconds reopenInterval)
    : m_runtime(runtime),
      m_output(runtime.Out()),
      m_path(std::move(path)),
      m_reopenInterval(std::max(reopenInterval, std::chrono::milliseconds(1))) {}

std::optional<HostConfig> Site::Read() const {
    ConfigProblems problems;
    std::optional<HostConfig> config = LoadConfig(m_path, IsHostProtocol, problems);
    ReportConfigProblems(m_output, problems);
    return config;
}

void Site::Apply(const HostConfig& next) {
    ChannelSet& channels = m_runtime.Channels();
    // No route may reach a channel about to stop; the new routes follow below.
    m_runtime.Relays().Clear();
    std::size_t added = 0;
    std::size_t removed = 0;
    std::size_t restarted = 0;
    // A channel made again on the same line takes over the old one's port and what it had
    // read of the frame in flight.
    std::map<int, ChannelSet::Handover> handovers;
    for (const ChannelConfig& old : m_config.channels) {
        const ChannelConfig* now = next.FindChannel(old.number);
        if (now == nullptr || !now->SameSettings(old)) {
            ChannelSet::Handover* handover =
                now != nullptr && SameLine(*now, old) ? &handovers[old.number] : nullptr;
            const std::size_t dropped = channels.Remove(
                old.number, handover, now == nullptr ? "channel removed" : "reload");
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
        if (channels.Find(c.number) == nullptr) {
            const auto handover = handovers.find(c.number);
            added += AddChannel(c, next, handover != handovers.end() ? &handover->second : nullptr)
                         ? 1
                         : 0;
        } else {
            channels.SetRtus(c.number, RtusOf(next, c.number));
        }
    }
    if (m_applied) {
        m_output.Note("reloaded " + m_path + ": " + std::to_string(added - restarted) +
                      " channel(s) added, " + std::to_string(removed) + " removed, " +
                      std::to_string(restarted) + " restarted, " +
                      std::to_string(channels.Size() - added) + " running on" +
                      RestartNeeded(next));
    }
    m_applied = true;
    m_config = next;
    m_runtime.Desk().SetSite(m_config, channels);
    m_runtime.Relays().Set(m_config, channels);
}

void Site::Reload() {
    m_output.Note("SIGHUP: reading " + m_path + " again");
    const std::optional<HostConfig> reread = Read();
    if (!reread) {
        m_output.Note("the new configuration is not valid; the running one stays", Priority::Error);
        return;
    }
    Apply(*reread);
    std::string error;
    if (!m_runtime.Channels().Start(error)) {
        m_output.Note(error, Priority::Error);
    }
}

std::string Site::Status() const {
    const ChannelSet& channels = m_runtime.Channels();
    return std::to_string(channels.UpCount()) + " of " + std::to_string(channels.Size()) +
           " channel(s) up, " + std::to_string(m_runtime.Counters().FramesDecoded()) +
           " frame(s) decoded";
}

std::string Site::RestartNeeded(const HostConfig& next) const {
    const StoreOptions& line = m_runtime.Options().store;
    std::vector<const char*> changed;
    if (line.path.empty() && !line.off && Settings(next.store) != Settings(m_config.store)) {
        changed.push_back("[store]");
    }
    const bool lineUrl = !line.mqtt.empty();
    if (Settings(next.mqtt, lineUrl) != Settings(m_config.mqtt, lineUrl)) {
        changed.push_back("[mqtt]");
    }
    if (m_runtime.Options().http.empty() && next.httpListen != m_config.httpListen) {
        changed.push_back("[http]");
    }
    if (changed.empty()) {
        return {};
    }
    std::string text = "; ";
    for (std::size_t i = 0; i < changed.size(); ++i) {
        text += (i > 0 ? ", " : "") + std::string(changed[i]);
    }
    return text + (changed.size() > 1 ? " changed and take" : " changed and takes") + " a restart";
}

// The port is not opened here: the channel opens it on its first pass, and one that is
// missing or will not open starts down, is reported once by the channel and is tried
// again with the back-off of a lost port.
bool Site::AddChannel(const ChannelConfig& c, const HostConfig& config,
                      ChannelSet::Handover* handover) {
    std::string error;
    std::unique_ptr<CPort> port = handover != nullptr && handover->port
                                      ? std::move(handover->port)
                                      : MakePort(c.port, c.Serial(), error);
    if (!port) {
        m_output.Note("channel " + std::to_string(c.number) + ": " + error, Priority::Error);
        return false;
    }
    HostCounters& counters = m_runtime.Counters();
    ChannelSetup setup;
    setup.type = c.type;
    setup.record.m_nChannel = c.number;
    setup.record.m_strName = c.name;
    setup.record.m_strProtocols = c.protocols;
    setup.record.m_strRelayProtocols = c.relayProtocols;
    setup.record.m_nRetryMinutes = c.retryMinutes;
    setup.record.m_strParam = c.param;
    setup.port = std::move(port);
    if (handover != nullptr) {
        setup.firstBytes = std::move(handover->bytes);
    }
    setup.reopenInterval = m_reopenInterval;
    setup.counters = counters.Add(c.number, c.name, c.port);
    setup.rtus = RtusOf(config, c.number);
    setup.commands = &m_runtime.Desk();
    setup.frameTap = [&relays = m_runtime.Relays()](const hostproto::DecodedFrame& frame) {
        relays.Take(frame);
    };
    for (int rtu : setup.rtus) {
        if (setup.counters != nullptr) {
            setup.counters->Configure(rtu);
        }
    }
    if (m_runtime.Channels().Add(std::move(setup), error) == nullptr) {
        m_output.Note(error, Priority::Error);
        return false;
    }
    return true;
}

}  // namespace vhfhost
