#pragma once
// What the receive and command benchmarks share: a port that serves prepared bytes
// without a lock, a channel wired to it, and input makers.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "host/HostSide.h"
#include "host/VERUDAR.h"
#include "vhf/VHFAcq.h"

namespace vzbench {

using Bytes = std::vector<std::uint8_t>;

// Every read delivers the same bytes (none when nothing is set); writes are counted.
class CBenchPort : public CPort {
public:
    bool Open() override {
        m_bOpen = true;
        return true;
    }
    void Close() override { m_bOpen = false; }
    bool IsOpen() const override { return m_bOpen; }
    int Handle() const override { return m_bOpen ? 3 : -1; }
    bool Read(CExByteArray& into) override {
        into.Add(m_chunk.data(), static_cast<int>(m_chunk.size()));
        return true;
    }
    bool Write(const std::uint8_t*, std::size_t) override {
        ++m_nWrites;
        return true;
    }
    int State(std::uint32_t& errors, std::uint32_t& queued) override {
        errors = 0;
        queued = 0;
        return 1;
    }
    std::string Describe() const override { return "bench"; }

    void SetChunk(std::span<const std::uint8_t> chunk) { m_chunk = chunk; }
    int Writes() const { return m_nWrites; }

private:
    bool m_bOpen = false;
    std::span<const std::uint8_t> m_chunk;
    int m_nWrites = 0;
};

// A channel (number 1, name "BENCH") on an open bench port, whose record lists
// `protocols`. Host registries are reset first; protocols must be registered after.
struct BenchChannel {
    explicit BenchChannel(const std::string& protocols) {
        host::ClearChannels();
        host::ClearRTUDefs();
        host::ClearRTUStates();
        host::UnregisterAllProtocols();
        channel.m_nChannel = 1;
        channel.m_strChannel = "BENCH";
        auto owned = std::make_unique<CBenchPort>();
        port = owned.get();
        host::Side(channel).SetPort(std::move(owned));
        host::Side(channel).SetMessageSink(
            [this](int, int, int, const std::string&) { ++messages; });
        channel.ReOpenComm();
        CCommChannel record;
        record.m_nChannel = 1;
        record.m_strName = "BENCH";
        record.m_strProtocols = protocols;
        host::PutChannel(record);
    }
    ~BenchChannel() {
        host::ClearChannels();
        host::UnregisterAllProtocols();
    }
    BenchChannel(const BenchChannel&) = delete;
    BenchChannel& operator=(const BenchChannel&) = delete;

    CVHFAcq channel;
    CBenchPort* port = nullptr;
    int messages = 0;
};

inline Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

inline Bytes Tail(const CExByteArray& a) {
    return Bytes(a.GetData(), a.GetData() + a.GetSize());
}

inline bool EndsWith(const CExByteArray& a, const Bytes& input, std::size_t n) {
    return static_cast<std::size_t>(a.GetSize()) == n &&
           Bytes(input.end() - static_cast<long>(n), input.end()) == Tail(a);
}

// Minor page faults of the process so far: fresh memory touched for the first time, which
// is what a buffer that is freed and allocated again on every pass costs.
inline long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Google Benchmark's own flag for a failed check: the benchmark is reported as an error
// and not timed.
inline bool Fails(benchmark::State& state, bool ok, const char* what) {
    if (!ok) {
        state.SkipWithError(what);
    }
    return !ok;
}

}  // namespace vzbench
