// Passes in which nothing happens: an idle receive pass (nothing arrives), beside the port
// read it makes, and a command pass over 10,000 queued commands of which none is due.

#include <benchmark/benchmark.h>

#include <memory>

#include "BenchSupport.h"
#include "host/HostSide.h"
#include "host/Testing.h"
#include "host/protocols/Decoded.h"
#include "platform/Clock.h"

namespace {

using namespace vzbench;

void BM_IdlePass(benchmark::State& state) {
    BenchChannel b("BIN,TEXT");
    hostproto::RegisterHostProtocols();
    const int lookups = host::testing::ChannelLookupCount();
    b.channel.SingleStep();
    const bool idle = host::testing::ChannelLookupCount() == lookups &&
                      b.channel.m_arrRecv.IsEmpty() && b.port->Writes() == 0 && b.messages == 0;
    if (Fails(state, idle, "an idle pass must not dispatch, write or report")) {
        return;
    }
    for (auto _ : state) {
        b.channel.SingleStep();
    }
}

// The idle pass's own read of the port, for the difference.
void BM_IdlePortRead(benchmark::State& state) {
    BenchChannel b("");
    CExByteArray into;
    if (Fails(state, b.channel.ReceiveFromComm(into) != 0 && into.IsEmpty(),
              "an idle read must succeed with no bytes")) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.channel.ReceiveFromComm(into));
    }
}

BENCHMARK(BM_IdlePass);
BENCHMARK(BM_IdlePortRead);

constexpr int kCommands = 10000;

// The host's clock reads the system time, as in service.
void BM_CommandPass(benchmark::State& state) {
    platform::CClock::UseSystemTime();
    BenchChannel b("");
    host::AddRTUState(1);
    const CTime due = CTime::GetCurrentTime() + CTimeSpan(1, 0, 0, 0);
    for (int i = 0; i < kCommands; ++i) {
        auto command = std::make_unique<CZELCommand>();
        command->m_nRTU = 1;
        command->m_strProtocolName = "RAW";
        command->m_tmDue = due;
        host::Side(b.channel).QueueCommand(std::move(command));
    }
    b.channel.SendCommand();
    bool untouched = b.channel.m_arrCommand.size() == static_cast<std::size_t>(kCommands);
    for (const auto& command : b.channel.m_arrCommand) {
        untouched = untouched && command->m_nState == 0 && command->m_nSendCount == 0;
    }
    if (Fails(state, untouched && b.port->Writes() == 0 && b.messages == 0,
              "no command may be sent before it is due")) {
        return;
    }
    for (auto _ : state) {
        b.channel.SendCommand();
    }
    state.counters["sec_per_command"] = benchmark::Counter(
        kCommands, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_CommandPass);

}  // namespace
