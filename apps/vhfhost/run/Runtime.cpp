#include "apps/vhfhost/run/Runtime.h"

#include <sysexits.h>

#include "apps/vhfhost/status/Health.h"
#include "host/HostSide.h"
#include "host/VERUDAR.h"
#include "host/protocols/Decoded.h"

namespace vhfhost {

HostScope::HostScope() {
    hostproto::RegisterHostProtocols();
}

HostScope::~HostScope() {
    hostproto::SetFrameSink(nullptr);
    InstallSiteLabels(nullptr);
    host::UnregisterAllProtocols();
    host::ClearChannels();
    host::ClearRTUDefs();
    host::ClearRTUStates();
}

bool IsHostProtocol(const std::string& name) {
    return CProtocol::CreateNew(name, nullptr) != nullptr;
}

void ReportConfigProblems(Output& output, const ConfigProblems& problems) {
    for (const std::string& error : problems.errors) {
        output.Note(error, Priority::Error);
    }
    for (const std::string& warning : problems.warnings) {
        output.Note("warning: " + warning, Priority::Warning);
    }
}

std::unique_ptr<ChannelModule> LoadModule(const std::string& modulePath, Output& output) {
    std::string error;
    std::unique_ptr<ChannelModule> module =
        ChannelModule::Load(ResolveModulePath(modulePath), error);
    if (!module) {
        output.Note(error, Priority::Error);
    }
    return module;
}

int EndStatus(Output& output, long decoded) {
    if (!output.Broken()) {
        return EX_OK;
    }
    output.Note("stdout broke (" + output.BrokenReason() +
                    "): " + std::to_string(output.FramesWritten()) + " of " +
                    std::to_string(decoded) + " decoded frame(s) reached it",
                Priority::Error);
    return EX_IOERR;
}

FrameStage::FrameStage(Output& output, FrameFormat format, bool quiet)
    : m_output(output), m_stdout(output, format), m_stage(output), m_quiet(quiet) {
    if (!quiet) {
        m_stage.AddLineSink(m_stdout, {"stdout", kStdoutBound, SinkOptions::WhenFull::Drop,
                                       kStdoutPatience, kStdoutBoundBytes});
    }
}

std::optional<std::uint64_t> FrameStage::StdoutDropped() const {
    if (m_quiet) {
        return std::nullopt;
    }
    return m_stage.Dropped("stdout");
}

void FrameStage::Stop() {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    m_stage.Stop(kStopPatience);
    if (m_stdout.Lost() > 0) {
        m_output.Note("stdout: " + std::to_string(m_stdout.Lost()) + " frame(s) not written (" +
                      (m_output.Broken() ? "it broke" : "its reader did not take them") + ")");
    }
}

Runtime::Runtime(Output& output, RuntimeOptions options)
    : m_output(output),
      m_options(std::move(options)),
      m_store(output),
      m_frames(output, m_options.format, m_options.quiet),
      m_monitor(output, m_options.format, m_options.stats),
      m_desk(output) {}

Runtime::~Runtime() = default;

int Runtime::Open(const HostConfig* config, const std::string& defaultStorePath) {
    m_module = LoadModule(m_options.module, m_output);
    if (!m_module) {
        return EX_CONFIG;
    }
    m_channels = std::make_unique<ChannelSet>(*m_module, m_output, FrameRoute{&m_frames.Stage()});
    if (config != nullptr) {
        m_httpUsers = config->httpUsers;
        m_httpCert = config->httpCert;
        m_httpKey = config->httpKey;
    }
    std::string error;
    if (!m_store.Start(m_options.store, config, defaultStorePath, m_frames.Stage(), error)) {
        m_output.Note(error, Priority::Error);
        return EX_USAGE;
    }
    return EX_OK;
}

int Runtime::Start(const std::string& listen) {
    std::string error;
    m_monitor.SetLegs([this] {
        LegsStatus legs = m_store.Legs();
        legs.stdoutDropped = m_frames.StdoutDropped();
        legs.stderrDropped = m_output.MessagesDropped();
        legs.moreMetrics = [this](Metrics& m) { CommandsToPrometheus(m, m_desk.Counts()); };
        return legs;
    });
    m_monitor.SetUsers(m_httpUsers);
    m_monitor.SetTls(m_httpCert, m_httpKey);
    if (!m_monitor.Start(listen, error)) {
        m_output.Note(error, Priority::Error);
        return EX_UNAVAILABLE;
    }
    if (!m_channels->Start(error)) {
        m_output.Note(error, Priority::Error);
        return EX_OSERR;
    }
    return EX_OK;
}

void Runtime::Stop() {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    if (m_channels) {
        m_channels->Stop();
    }
    m_frames.Stop();
    m_store.Stop(kStoreDrain);
}

int Runtime::EndStatus() const {
    return vhfhost::EndStatus(m_output, static_cast<long>(m_monitor.Counters().FramesDecoded()));
}

}  // namespace vhfhost
