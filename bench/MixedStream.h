#pragma once
// The stream the receive and end-to-end benchmarks feed: frames of every generator with a
// few bytes of garbage between them.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "host/protocols/Frames.h"
#include "vhf/testmode/GeneratorState.h"
#include "vhf/testmode/HourHistory.h"
#include "vhf/testmode/SelfReport.h"
#include "vhf/testmode/TextFrames.h"
#include "vhf/testmode/WindReport.h"

namespace vzbench {

using Bytes = std::vector<std::uint8_t>;

// One frame of every generator (the text generators' and the source-code frame included),
// in a fixed shuffled order so that binary and text frames alternate.
inline std::vector<Bytes> GeneratorFrames() {
    using namespace vhf::testmode;
    const CTime now(2026, 3, 14, 10, 5, 0);
    GeneratorState state;
    bool rising = true;
    CTime simulate(2026, 3, 14, 0, 0, 0);
    std::vector<Bytes> pieces;
    auto take = [&pieces](std::vector<Bytes> more) {
        pieces.insert(pieces.end(), more.begin(), more.end());
    };
    take(BuildSelfReport(state.self, rising, now));
    take(BuildSelfReport1(state.self1));
    take(BuildWindReport(simulate));
    take(BuildWindReport1(state.wind, now));
    take(BuildHourHisReport(5, now));
    pieces.push_back(BuildSrcCodeData());
    for (auto build :
         {&BuildKVSRSelfReport, &BuildKVSRBDSelfReport, &BuildKVSRCallReport, &BuildKVSRReqChReport,
          &BuildKVSRReqSensorParaReport, &BuildKVSRAckModiWBaseReport, &BuildKVSRHisDataReport,
          &BuildKVSRReqRainPara, &BuildKVSRConfRainPara}) {
        pieces.push_back(build());
    }
    std::mt19937 rng(64);
    std::shuffle(pieces.begin(), pieces.end(), rng);
    return pieces;
}

// The frames of GeneratorFrames, cycled, with one to four bytes of garbage (control
// bytes, which neither protocol can take for the start of a frame) after each, to `size`
// bytes. `frames` gets the number of frames either protocol decodes on its own.
inline Bytes MixedStream(std::size_t size, int& frames) {
    const std::vector<Bytes> pieces = GeneratorFrames();
    std::mt19937 rng(65);
    Bytes out;
    frames = 0;
    for (std::size_t i = 0;; i = (i + 1) % pieces.size()) {
        const Bytes& piece = pieces[i];
        const std::size_t garbage = 1 + rng() % 4;
        if (out.size() + piece.size() + garbage > size) {
            break;
        }
        out.insert(out.end(), piece.begin(), piece.end());
        if (hostproto::DecodeBin(piece) || hostproto::DecodeText(piece)) {
            ++frames;
        }
        for (std::size_t g = 0; g < garbage; ++g) {
            out.push_back(static_cast<std::uint8_t>(1 + rng() % 0x1F));
        }
    }
    out.resize(size, 0x01);
    return out;
}

}  // namespace vzbench
