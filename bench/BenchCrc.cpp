// CRC-16/ARC over frame-sized and large inputs: the channel's CalcCRC (the kernel chosen
// at run time), each kernel on its own, the bit-at-a-time definition, and Boost.CRC.

#include <benchmark/benchmark.h>

#include <boost/crc.hpp>
#include <cstdint>
#include <random>
#include <vector>

#include "vhf/VHFAcq.h"
#include "wire/Crc16.h"

namespace {

enum class Impl { CalcCrc, Clmul, Slice16, Bitwise, Boost };

// Computes one CRC with the chosen implementation. The check and the timed loop both call it, so
// what is timed is what was verified, and the implementations share the same dispatch.
std::uint16_t Run(Impl impl, const CVHFAcq& channel, const std::uint8_t* p, std::size_t n) {
    switch (impl) {
        case Impl::CalcCrc:
            return channel.CalcCRC(p, static_cast<int>(n));
        case Impl::Clmul:
            return wire::detail::Crc16ArcClmul(p, n, 0);
        case Impl::Slice16:
            return wire::detail::Crc16ArcSlice16(p, n, 0);
        case Impl::Bitwise:
            return wire::Crc16ArcBitwise(p, n);
        case Impl::Boost: {
            // Boost's crc_16_type is the ARC variant: polynomial 0x8005, reflected, starting from
            // 0 like the kernels above.
            boost::crc_16_type crc;
            crc.process_bytes(p, n);
            return crc.checksum();
        }
    }
    return 0;
}

void BM_Crc(benchmark::State& state, Impl impl) {
    // Must precede the first Run: the instruction would fault on a processor without it.
    if (impl == Impl::Clmul && !wire::detail::ClmulSupported()) {
        state.SkipWithError("no PCLMULQDQ on this processor");
        return;
    }
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> bytes(n);
    // A fixed seed gives each implementation the same bytes at a given size.
    std::mt19937 rng(253);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(rng());
    }
    const CVHFAcq channel;
    const std::uint8_t* p = bytes.data();
    // Checked once outside the timing, so a wrong kernel reports an error instead of a speed.
    if (Run(impl, channel, p, n) != wire::Crc16ArcBitwise(p, n)) {
        state.SkipWithError("CRC differs from the bitwise definition");
        return;
    }
    for (auto _ : state) {
        // Makes the compiler assume the input may have changed, so it cannot compute the CRC once
        // and reuse it.
        benchmark::DoNotOptimize(p);
        std::uint16_t crc = Run(impl, channel, p, n);
        benchmark::DoNotOptimize(crc);
    }
    // Gives a rate in bytes: 1000 iterations at 253 count as 253000.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void CrcSizes(benchmark::internal::Benchmark* b) {
    for (int n : {40, 88, 253, 4096, 65536}) {
        b->Arg(n);
    }
}

// The second argument becomes part of the name, as in BM_Crc/clmul/253.
BENCHMARK_CAPTURE(BM_Crc, CalcCRC, Impl::CalcCrc)->Apply(CrcSizes);
BENCHMARK_CAPTURE(BM_Crc, clmul, Impl::Clmul)->Apply(CrcSizes);
BENCHMARK_CAPTURE(BM_Crc, slice16, Impl::Slice16)->Apply(CrcSizes);
BENCHMARK_CAPTURE(BM_Crc, bitwise, Impl::Bitwise)->Apply(CrcSizes);
BENCHMARK_CAPTURE(BM_Crc, boost, Impl::Boost)->Apply(CrcSizes);

}  // namespace
