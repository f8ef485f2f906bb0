// `vhfhost demo`: channels in test mode on in-memory ports, on a fast clock.

#include <sysexits.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "apps/vhfhost/cli/Commands.h"
#include "apps/vhfhost/output/Summary.h"
#include "apps/vhfhost/run/Channels.h"
#include "apps/vhfhost/run/Members.h"
#include "apps/vhfhost/run/Module.h"
#include "apps/vhfhost/run/Runtime.h"
#include "apps/vhfhost/service/Signals.h"
#include "host/HostSide.h"
#include "host/MemoryPort.h"
#include "platform/Clock.h"
#include "vhf/VHFAcq.h"

namespace vhfhost {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlotSeconds = 300;  // the test generators run every fifth minute
constexpr int kDemoRtu = 20;       // the RTU the demo sends a command to

struct DemoChannel {
    int number;
    const char* name;
    const char* param;
    bool textSamples;  // also fed the text-protocol samples and hourly history
};

constexpr DemoChannel kChannels[] = {
    {1, "SELF", "TEST SELF", false},
    {2, "WIND2", "TEST WIND2", false},
    {3, "SAMPLES", "TEST SELF1", true},
};

// Builds the text samples (and, once a simulated hour, the hourly history) on the
// channel's own thread between passes. Bytes added between passes are taken up by the
// next pass in which the buffer grows: here the next test slot.
std::function<void(CZELAcqThread&)> SampleFeeder(const Generators& generators) {
    return [&generators, lastSlot = std::time_t{-1}, slots = 0](CZELAcqThread& thread) mutable {
        const std::time_t slot = platform::CClock::Now() / kSlotSeconds;
        CVHFAcq* channel = slot == lastSlot ? nullptr : Generators::AsVhf(&thread);
        if (channel == nullptr) {
            return;
        }
        lastSlot = slot;
        for (Member member : TextSampleBuilders()) {
            generators.Call(member, *channel);
        }
        if (slots++ % 12 == 0) {
            generators.Call(Member::GetHourHisReport, *channel);
        }
    };
}

// The demo's channels and its RTU by name.
std::shared_ptr<const SiteLabels> DemoLabels() {
    auto site = std::make_shared<SiteLabels>();
    for (const DemoChannel& d : kChannels) {
        site->channels[d.number].name = d.name;
    }
    site->stations[kDemoRtu].name = "demo RTU";
    return site;
}

// The demo's RTU and its channels, on in-memory ports, with a command queued; false after
// a line saying why.
bool AddChannels(Runtime& runtime, const Generators& generators) {
    InstallSiteLabels(DemoLabels());
    CRTUDef def;
    def.m_nRTU = kDemoRtu;
    def.m_strName = "demo RTU";
    def.m_strProtocol = "RAW";
    host::PutRTUDef(def);
    host::AddRTUState(kDemoRtu);
    for (const DemoChannel& d : kChannels) {
        ChannelSetup setup;
        setup.record.m_nChannel = d.number;
        setup.record.m_strName = d.name;
        setup.record.m_strProtocols = "BIN TEXT";
        setup.record.m_strParam = d.param;
        setup.port = std::make_unique<host::CMemoryPort>();
        setup.counters = runtime.Counters().Add(d.number, d.name, "memory");
        if (d.number == 1 && setup.counters != nullptr) {
            setup.counters->Configure(kDemoRtu);
        }
        if (d.textSamples) {
            setup.passHook = SampleFeeder(generators);
        }
        std::string error;
        if (runtime.Channels().Add(std::move(setup), error) == nullptr) {
            runtime.Out().Note(error, Priority::Error);
            return false;
        }
    }
    // One command on the road: a wake-up stream for the sleeping RTU, then its bytes.
    auto command = std::make_unique<CZELCommand>();
    command->m_nRTU = kDemoRtu;
    command->m_strProtocolName = "RAW";
    command->m_tmDue = CTime::GetCurrentTime();
    command->m_strText = "demo command";
    const std::uint8_t bytes[] = {0x7E, 0x7E, 0x7E, 0x01, 0x14, 0x00};
    command->m_arrBytes.Add(bytes, sizeof bytes);
    runtime.Channels().Queue(1, std::move(command));
    return true;
}

// What the demo decoded (and stored), on stderr.
void PrintSummary(Runtime& runtime, double took) {
    Output& output = runtime.Out();
    char head[96];
    std::snprintf(head, sizeof head, "demo summary after %.1f s:", took);
    output.Note(head);
    const ChannelSet& channels = runtime.Channels();
    for (const std::string& line :
         FrameSummary(runtime.Counters().DecodedFrames(),
                      {{"BIN", channels.Rejected("BIN")}, {"TEXT", channels.Rejected("TEXT")}})) {
        output.Report("  " + line);
    }
    if (const std::vector<std::string> stored = runtime.Store().Summary(); !stored.empty()) {
        output.Note("stored in " + runtime.Options().store.path + ", frames per station and kind:");
        for (const std::string& line : stored) {
            output.Report("  " + line);
        }
    }
}

}  // namespace

int RunDemo(Output& output, const RunOptions& options) {
    ProcessSignals signals;
    // Made before the runtime and ended after it: the channels' pass hooks call them.
    std::unique_ptr<Generators> generators;
    Runtime runtime(output, options.runtime);

    // Start on a full hour, so the first pass is in a generator slot.
    const std::time_t start = platform::CClock::Now() / 3600 * 3600;
    platform::CClock::RunFast(start, options.clockFactor > 0 ? options.clockFactor : 300);

    if (const int status = runtime.Open(nullptr, ""); status != EX_OK) {
        return status;
    }
    std::string error;
    generators = Generators::Find(runtime.Module(), error);
    if (!generators) {
        output.Note(error, Priority::Error);
        return EX_CONFIG;
    }
    if (!AddChannels(runtime, *generators)) {
        return EX_CONFIG;
    }
    if (const int status = runtime.Start(options.runtime.http); status != EX_OK) {
        return status;
    }
    output.Note("demo: " + std::to_string(runtime.Channels().Size()) +
                " channels in test mode, clock running fast; ends in " +
                std::to_string(static_cast<int>(options.seconds)) + " s (Ctrl-C ends sooner)");

    const Clock::time_point began = Clock::now();
    const Clock::time_point deadline = began + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(options.seconds));
    while (Clock::now() < deadline && !output.Broken()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (signals.Wait(std::min(left, std::chrono::milliseconds(200))).Stop()) {
            break;
        }
    }
    runtime.Stop();
    PrintSummary(runtime, std::chrono::duration<double>(Clock::now() - began).count());
    return runtime.EndStatus();
}

}  // namespace vhfhost
