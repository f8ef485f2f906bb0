#include "apps/vhfhost/run/Runtime.h"

#include <sysexits.h>

#include <charconv>

#include "host/HostSide.h"
#include "host/VERUDAR.h"
#include "host/protocols/Decoded.h"
#include "platform/Clock.h"
#include "platform/Time.h"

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

void InstallFrameSink(OutputStage& stage, FrameTally& tally, std::map<int, int> rtuChannels,
                      const HostCounters* counters) {
    hostproto::SetFrameSink([&stage, &tally, counters,
                             rtus = std::move(rtuChannels)](const hostproto::DecodedFrame& frame) {
        tally.Count(frame);
        if (ChannelCounters* c = counters ? counters->Find(frame.channel) : nullptr) {
            c->Frame(frame, platform::CClock::Now());
        }
        int station = 0;
        const std::string& s = frame.station;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), station);
        if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) {
            if (auto it = rtus.find(station); it != rtus.end() && it->second == frame.channel) {
                if (CRTUState* state = CRTUState::GetRTUState(station)) {
                    state->m_tmLastComm = CTime::GetCurrentTime();
                }
            }
        }
        stage.Submit(frame, platform::CClock::NowMs());
    });
}

void ReportConfigProblems(Output& output, const ConfigProblems& problems) {
    for (const std::string& error : problems.errors) {
        output.Note(error, Priority::Error);
    }
    for (const std::string& warning : problems.warnings) {
        output.Note("warning: " + warning, Priority::Warning);
    }
}

std::unique_ptr<VhfModule> LoadModule(const std::string& modulePath, Output& output) {
    std::string error;
    std::unique_ptr<VhfModule> module = VhfModule::Load(ResolveModulePath(modulePath), error);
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

FrameOutput::FrameOutput(Output& output, FrameFormat format, bool quiet)
    : m_output(output), m_stdout(output, format), m_stage(output) {
    if (!quiet) {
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
