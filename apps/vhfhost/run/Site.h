#pragma once
// The site of `run`: the channels and RTUs of a configuration file, brought up on the
// runtime and, on a reload, brought to the file's new reading. Channels gone from it
// stop, new ones start, changed ones start again; the others run on untouched. The
// store, the broker and the endpoint stay as the first reading set them.

#include <chrono>
#include <optional>
#include <string>

#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/run/Channels.h"
#include "apps/vhfhost/run/Runtime.h"

namespace vhfhost {

class Site {
public:
    Site(Runtime& runtime, std::string path, std::chrono::milliseconds reopenInterval);

    // The file read and checked, every problem noted; nothing when it is not valid.
    std::optional<HostConfig> Read() const;
    // Brings the channels and RTUs to `next`; each channel learns its RTUs anew. Channels
    // made here start with Start() (the runtime's, the first time).
    void Apply(const HostConfig& next);
    // Reads the file again and applies it, or keeps the running configuration when it is
    // not valid; new channels are started.
    void Reload();

    const std::string& Path() const { return m_path; }
    const HostConfig& Config() const { return m_config; }
    // "2 of 3 channel(s) up, 41 frame(s) decoded"
    std::string Status() const;

private:
    // With `handover`, the channel takes the port and the unread bytes of the one it
    // replaces.
    bool AddChannel(const ChannelConfig& c, const HostConfig& config,
                    ChannelSet::Handover* handover = nullptr);
    // "; [mqtt], [http] changed and take a restart", or nothing: the sections of `next`
    // that differ from the running ones and that the command line does not override.
    std::string RestartNeeded(const HostConfig& next) const;

    Runtime& m_runtime;
    Output& m_output;
    std::string m_path;
    std::chrono::milliseconds m_reopenInterval;
    HostConfig m_config;
    bool m_applied = false;
};

}  // namespace vhfhost
