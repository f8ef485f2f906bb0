/*
 * Builds self-report frames from values that move on with each call. A builder writes the current
 * values first and advances them afterwards, so the first call sends the load values. The channel
 * methods hold the shared-state guard while building and injecting, so channels take turns and
 * each call moves the values on for all of them.
 */
#include "vhf/testmode/SelfReport.h"

#include <cstdint>

#include "vhf/VHFAcq.h"
#include "vhf/testmode/Inject.h"

namespace vhf::testmode {
namespace {
using wire::bin::kSelfReport;
using wire::bin::kStationOffset;

void PutItem(Bytes& frame, std::uint8_t id0, std::uint8_t id1, float value) {
    frame.push_back(id0);
    frame.push_back(id1);
    PutFloat(frame, value);
}
}  // namespace

std::vector<Bytes> BuildSelfReport(SelfReportState& state, bool& rising, CTime now) {
    Bytes frame = BeginFrame(10, kSelfReport);
    PutU32(frame, MinuteTimestamp(now));
    PutItem(frame, 0x54, 0x00, 100.0f);
    PutItem(frame, 0x53, 0x00, 123.45f);
    PutItem(frame, 0x32, 0x00, -1.954f);
    // The seven running values go out under ids 0x33 to 0x39, in array order.
    for (std::size_t i = 0; i < state.s_fSelfValues.size(); ++i) {
        PutItem(frame, static_cast<std::uint8_t>(0x33 + i), 0x00, state.s_fSelfValues[i]);
    }
    PutItem(frame, 0x3A, 0x00, 180.0f);
    PutItem(frame, 0x3B, 0x00, 50.0f);
    PutU16(frame, state.s_wSelfSeq);
    CloseFrame(frame);

    ++state.s_wSelfSeq;
    // Value 1 rises in either direction state; the flag only records the turning points.
    state.s_fSelfValues[0] += 1.0f;
    for (std::size_t i = 1; i < state.s_fSelfValues.size(); ++i) {
        // Repeated adding accumulates single-precision rounding, and those exact bits reach the
        // frames; computing the value from a call count could give other bytes.
        state.s_fSelfValues[i] += 0.1f;
    }
    const float first = state.s_fSelfValues[0];
    // From the load value 998.5 the 120th call reaches 1118.5 and clears the flag. The flag is the
    // calling channel's own, while the values are shared.
    if (rising && first >= 1118.5f) {
        rising = false;
    } else if (!rising && first <= 978.5f) {
        rising = true;
    }

    std::vector<Bytes> frames;
    frames.push_back(std::move(frame));
    return frames;
}

std::vector<Bytes> BuildSelfReport1(SelfReport1State& state) {
    const std::int64_t start = platform::MakeLocalTime(2009, 7, 17, 0, 0, 0);
    // Slot 3 lies 900 seconds on, at 00:15:00. The 64-bit factor keeps the product from
    // overflowing at large slot numbers.
    const CTime simulated(static_cast<std::time_t>(start + std::int64_t{300} * state.s_nSelf1Slot));

    Bytes frame = BeginFrame(1, kSelfReport);
    PutU32(frame, MinuteTimestamp(simulated));
    PutItem(frame, 0x54, 0x00, state.s_fSelf1Value);
    PutItem(frame, 0x53, 0x00, 345.67f);
    PutItem(frame, 0x52, 0x00, 340.0f);
    PutItem(frame, 0xF0, 0xFF, 13.78f);
    PutU16(frame, state.s_wSelf1Seq);
    CloseFrame(frame);

    std::vector<Bytes> frames;
    for (std::uint8_t station = 1; station <= 7; ++station) {
        // The seven frames share time, values and sequence number; only the station and the CRC
        // differ.
        frame[kStationOffset] = station;
        RestampCrc(frame);
        frames.push_back(frame);
    }

    state.s_fSelf1Value += 1.0f;
    ++state.s_wSelf1Seq;
    state.s_nSelf1Slot = NextCount(state.s_nSelf1Slot);
    return frames;
}

}  // namespace vhf::testmode

void CVHFAcq::GetSelfReport() {
    // The mutex is not recursive, so nothing reached from the injection may enter another
    // generator that takes this guard.
    const vhf::testmode::CSharedGeneratorState shared;
    vhf::testmode::InjectFrames(
        *this, vhf::testmode::BuildSelfReport(shared->self, m_bRising, CTime::GetCurrentTime()));
}

void CVHFAcq::GetSelfReport1() {
    const vhf::testmode::CSharedGeneratorState shared;
    vhf::testmode::InjectFrames(*this, vhf::testmode::BuildSelfReport1(shared->self1));
}
