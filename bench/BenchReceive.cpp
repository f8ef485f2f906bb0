// The receive pass: dispatch cost per byte with a protocol that passes over one byte at a
// time, the host's binary and character protocols over valid frames, noise and sync-like
// noise, and the memory a burst leaves behind. Each is set beside the same dispatch over
// a byte array that erases from its front.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "EraseFrontArray.h"
#include "MixedStream.h"
#include "host/HostSide.h"
#include "host/protocols/Decoded.h"
#include "host/protocols/Frames.h"
#include "host/protocols/Protocols.h"

namespace {

using namespace vzbench;

constexpr std::size_t kKeep = 1000;

void SetPerByte(benchmark::State& state, std::size_t bytes, long faultsBefore) {
    state.counters["faults_per_pass"] = benchmark::Counter(
        static_cast<double>(MinorFaults() - faultsBefore), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // Seconds per input byte (the console shows "n" for nanoseconds).
    state.counters["sec_per_byte"] = benchmark::Counter(
        static_cast<double>(bytes),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// --- one byte at a time ---

class CSkipOneProtocol : public CProtocol {
public:
    int ExtractFrame(const CExByteArray& work, CExByteArray& skipped, CExByteArray&) override {
        skipped.Add(work.GetData(), 1);
        return 1;
    }
};

class CAnchorSkipOne : public CAnchorProtocol {
public:
    void ExtractFrame(const CEraseFrontArray& work, CEraseFrontArray& skipped,
                      CEraseFrontArray&) override {
        skipped.Add(work.GetData(), 1);
    }
    void HandleFrame(const CEraseFrontArray&) override {}
};

void BM_SkipOne(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Bytes noise = RandomBytes(n, 1);
    BenchChannel b("SKIP1");
    host::RegisterProtocol("SKIP1", [](CRTUDef*) { return std::make_unique<CSkipOneProtocol>(); });
    b.port->SetChunk(noise);
    b.channel.SingleStep();
    if (Fails(state, EndsWith(b.channel.m_arrRecv, noise, std::min(n, kKeep)),
              "the pass must keep exactly the newest bytes")) {
        return;
    }
    const long faults = MinorFaults();
    for (auto _ : state) {
        b.channel.m_arrRecv.RemoveAll();
        b.channel.SingleStep();
    }
    SetPerByte(state, n, faults);
}

void BM_SkipOneAnchor(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Bytes noise = RandomBytes(n, 1);
    CAnchorSkipOne protocol;
    const std::array<CAnchorProtocol*, 1> protocols{&protocol};
    CEraseFrontArray recv;
    recv.Add(noise);
    AnchorDispatch(recv, protocols);
    if (Fails(state,
              recv.GetSize() == static_cast<int>(std::min(n, kKeep)) &&
                  std::equal(recv.Span().begin(), recv.Span().end(), noise.end() - recv.GetSize()),
              "the anchor must keep exactly the newest bytes")) {
        return;
    }
    const long faults = MinorFaults();
    for (auto _ : state) {
        recv.RemoveAll();
        recv.Add(noise);
        AnchorDispatch(recv, protocols);
    }
    SetPerByte(state, n, faults);
}

BENCHMARK(BM_SkipOne)->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_SkipOneAnchor)->Arg(1 << 10)->Arg(16 << 10);
// Quadratic: one timed pass is many seconds at 1 MiB.
BENCHMARK(BM_SkipOneAnchor)->Arg(256 << 10)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_SkipOneAnchor)->Arg(1 << 20)->Iterations(1)->Repetitions(1);

// --- the host's protocols ---

// Counts the frames the host's protocols decode, whatever channel they come from.
std::atomic<int> g_frames{0};

void CountFrames() {
    g_frames = 0;
    hostproto::SetFrameSink([](const hostproto::DecodedFrame&) { ++g_frames; });
}

// 7E 7E 7E and the largest length byte, over and over: a candidate frame of 259 bytes
// every fourth byte, each to be judged and rejected.
Bytes SyncNoise(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = (i % 4 == 3) ? 0xFF : 0x7E;
    }
    return out;
}

enum class Input { Mixed, Noise, SyncNoise };

Bytes MakeInput(Input input, int& frames) {
    frames = 0;
    switch (input) {
        case Input::Mixed:
            return MixedStream(64 << 10, frames);
        case Input::Noise:
            return RandomBytes(1 << 20, 2);
        case Input::SyncNoise:
            return SyncNoise(1 << 20);
    }
    return {};
}

void BM_HostProtocols(benchmark::State& state, Input input) {
    int expected = 0;
    const Bytes bytes = MakeInput(input, expected);
    BenchChannel b("BIN,TEXT");
    hostproto::RegisterHostProtocols();
    CountFrames();
    b.port->SetChunk(bytes);
    b.channel.SingleStep();
    // Beyond the newest 1000 bytes no protocol took, the buffer keeps what the protocols
    // wait on: at most a binary front and a text front.
    const std::size_t most = kKeep + hostproto::kBinLongestWait + hostproto::kTextMaxFrame;
    const bool ok = g_frames == expected && b.channel.m_arrRecv.GetSize() <= static_cast<int>(most);
    if (Fails(state, ok && (input != Input::Mixed || expected > 400),
              "the pass must decode every frame of the input and keep at most 1000 bytes "
              "and the fronts the protocols wait on")) {
        return;
    }
    const long faults = MinorFaults();
    for (auto _ : state) {
        b.channel.m_arrRecv.RemoveAll();
        b.channel.SingleStep();
    }
    state.counters["frames"] = expected;
    SetPerByte(state, bytes.size(), faults);
    hostproto::SetFrameSink(nullptr);
}

// The host's protocols with frame handling reduced to a count: what dispatch and framing
// (scan and CRC) cost without the decoding into the host's records.
template <class Protocol>
class CCountingProtocol : public Protocol {
public:
    int HandleFrame(const CExByteArray&, CZELAcqThread*) override {
        ++g_frames;
        return 1;
    }
};

void BM_HostFraming(benchmark::State& state) {
    int expected = 0;
    const Bytes bytes = MakeInput(Input::Mixed, expected);
    BenchChannel b("BINCOUNT,TEXTCOUNT");
    host::RegisterProtocol("BINCOUNT", [](CRTUDef*) {
        return std::make_unique<CCountingProtocol<hostproto::CBinProtocol>>();
    });
    host::RegisterProtocol("TEXTCOUNT", [](CRTUDef*) {
        return std::make_unique<CCountingProtocol<hostproto::CTextProtocol>>();
    });
    g_frames = 0;
    b.port->SetChunk(bytes);
    b.channel.SingleStep();
    if (Fails(state, g_frames == expected, "the pass must frame every frame of the input")) {
        return;
    }
    const long faults = MinorFaults();
    for (auto _ : state) {
        b.channel.m_arrRecv.RemoveAll();
        b.channel.SingleStep();
    }
    SetPerByte(state, bytes.size(), faults);
}

BENCHMARK(BM_HostFraming)->Name("BM_HostFraming/mixed_64KiB");

// What the host's protocols spend on decoding alone: every generator's frame decoded in
// turn into one reused frame, as a protocol object does.
void BM_DecodeFrames(benchmark::State& state) {
    std::vector<Bytes> frames = GeneratorFrames();
    std::erase_if(frames, [](const Bytes& f) {
        return !hostproto::DecodeBin(f) && !hostproto::DecodeText(f);
    });
    std::size_t items = 0;
    for (const Bytes& f : frames) {
        items += (f[0] == 0x7E ? hostproto::DecodeBin(f) : hostproto::DecodeText(f))->items.size();
    }
    hostproto::DecodedFrame out;
    for (auto _ : state) {
        for (const Bytes& f : frames) {
            const bool ok =
                f[0] == 0x7E ? hostproto::DecodeBin(f, out) : hostproto::DecodeText(f, out);
            benchmark::DoNotOptimize(ok);
        }
    }
    state.counters["items_per_frame"] =
        static_cast<double>(items) / static_cast<double>(frames.size());
    state.counters["sec_per_frame"] = benchmark::Counter(
        static_cast<double>(frames.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_DecodeFrames);

// The host's protocol rules over the anchor's arrays: the same scan and the same frame
// handling as the protocol objects, without the byte array those are written against.
class CAnchorHost : public CAnchorProtocol {
public:
    // `decode`: hand frames to the protocol object; otherwise only count them.
    CAnchorHost(bool binary, bool decode, CZELAcqThread* thread)
        : m_bBinary(binary), m_bDecode(decode), m_pThread(thread) {
        if (binary) {
            m_pProtocol = std::make_unique<hostproto::CBinProtocol>();
        } else {
            m_pProtocol = std::make_unique<hostproto::CTextProtocol>();
        }
    }
    void ExtractFrame(const CEraseFrontArray& work, CEraseFrontArray& skipped,
                      CEraseFrontArray& frame) override {
        const hostproto::ScanResult r =
            m_bBinary ? hostproto::ScanBin(work.Span()) : hostproto::ScanText(work.Span());
        if (r.action == hostproto::ScanResult::Action::Skip) {
            skipped.Add(work.GetData(), static_cast<int>(r.count));
        } else if (r.action == hostproto::ScanResult::Action::Frame) {
            frame.Add(work.GetData(), static_cast<int>(r.count));
        }
    }
    void HandleFrame(const CEraseFrontArray& frame) override {
        if (!m_bDecode) {
            ++g_frames;
            return;
        }
        const CExByteArray bytes(frame.GetData(), frame.GetSize());
        m_pProtocol->HandleFrame(bytes, m_pThread);
    }

private:
    bool m_bBinary;
    bool m_bDecode;
    CZELAcqThread* m_pThread;
    std::unique_ptr<CProtocol> m_pProtocol;
};

void BM_HostProtocolsAnchor(benchmark::State& state, bool decode) {
    int expected = 0;
    const Bytes bytes = MakeInput(Input::Mixed, expected);
    BenchChannel b("");
    CAnchorHost bin(true, decode, &b.channel);
    CAnchorHost text(false, decode, &b.channel);
    const std::array<CAnchorProtocol*, 2> protocols{&bin, &text};
    CountFrames();
    CEraseFrontArray recv;
    recv.Add(bytes);
    AnchorDispatch(recv, protocols);
    if (Fails(state, g_frames == expected, "the anchor must decode every frame of the input")) {
        return;
    }
    const long faults = MinorFaults();
    for (auto _ : state) {
        recv.RemoveAll();
        recv.Add(bytes);
        AnchorDispatch(recv, protocols);
    }
    SetPerByte(state, bytes.size(), faults);
    hostproto::SetFrameSink(nullptr);
}

BENCHMARK_CAPTURE(BM_HostProtocols, mixed_64KiB, Input::Mixed);
BENCHMARK_CAPTURE(BM_HostProtocols, noise_1MiB, Input::Noise);
BENCHMARK_CAPTURE(BM_HostProtocols, sync_noise_1MiB, Input::SyncNoise);
BENCHMARK_CAPTURE(BM_HostProtocolsAnchor, mixed_64KiB, true);
BENCHMARK_CAPTURE(BM_HostProtocolsAnchor, framing_mixed_64KiB, false);

// --- memory ---

// A 1 MiB burst that no protocol takes grows the receive buffer to hold all of it before
// the bound; what the buffer keeps afterwards is the figure.
void BM_RetainedAfterBurst(benchmark::State& state) {
    const Bytes noise = RandomBytes(1 << 20, 3);
    BenchChannel b("BIN,TEXT");
    hostproto::RegisterHostProtocols();
    b.port->SetChunk(noise);
    b.channel.SingleStep();
    if (Fails(state, EndsWith(b.channel.m_arrRecv, noise, kKeep),
              "the burst must leave exactly the newest 1000 bytes")) {
        return;
    }
    std::size_t retained = 0;
    const long faults = MinorFaults();
    for (auto _ : state) {
        b.channel.SingleStep();
        retained = std::max(retained, b.channel.m_arrRecv.GetCapacity());
    }
    state.counters["retained_bytes"] = static_cast<double>(retained);
    SetPerByte(state, noise.size(), faults);
}

BENCHMARK(BM_RetainedAfterBurst);

}  // namespace
