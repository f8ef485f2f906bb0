#include "apps/vhfhost/cli/Session.h"

#include <sysexits.h>

#include "host/HostSide.h"
#include "host/VERUDAR.h"
#include "host/protocols/Decoded.h"

namespace vhfhost {

HostScope::HostScope() {
    hostproto::RegisterHostProtocols();
}

HostScope::~HostScope() {
    hostproto::SetFrameSink(nullptr);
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

std::unique_ptr<VhfModule> LoadModule(const CommonOptions& common, Output& output) {
    std::string error;
    std::unique_ptr<VhfModule> module = VhfModule::Load(ResolveModulePath(common.module), error);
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

int RunCheck(const CheckOptions& options) {
    Output output(stdout, stderr);
    HostScope host;
    ConfigProblems problems;
    const std::optional<HostConfig> config = LoadConfig(options.config, IsHostProtocol, problems);
    ReportConfigProblems(output, problems);
    if (!config) {
        output.Note(options.config + ": not valid, " + std::to_string(problems.errors.size()) +
                    " error(s)");
        return EX_CONFIG;
    }
    output.Note(options.config + ": valid, " + std::to_string(config->channels.size()) +
                " channel(s), " + std::to_string(config->rtus.size()) + " RTU(s), " +
                std::to_string(config->warnings.size()) + " warning(s)");
    return EX_OK;
}

FrameOutput::FrameOutput(Output& output, const CommonOptions& common)
    : m_output(output), m_stdout(output, common.format), m_stage(output) {
    if (!common.quiet) {
        m_stage.AddLineSink(m_stdout, {"stdout", kStdoutBound, SinkOptions::WhenFull::Drop});
    }
}

void FrameOutput::Stop() {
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

}  // namespace vhfhost
