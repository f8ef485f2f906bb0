/*
 * Builds two families of wind frames from the same short and long items. BuildWindReport plays six
 * hours of a simulated clock in one call and leaves the clock advanced for the next call.
 * BuildWindReport1 uses the real minute and makes two frames, each followed by a copy for another
 * station; a call count shared by all channels decides when it adds the longer items. Only this
 * second family needs the shared-state guard, since the simulated clock belongs to the channel.
 */
#include "vhf/testmode/WindReport.h"

#include <array>
#include <cstdint>

#include "vhf/VHFAcq.h"
#include "vhf/testmode/Inject.h"

namespace vhf::testmode {
namespace {
using wire::bin::kStationOffset;
using wire::bin::kWindReport;

// Seven bytes: code, zero, kind and a four-byte float. A long item has the marker bytes in place
// of the kind.
void PutShortItem(Bytes& frame, std::uint8_t code, std::uint8_t kind, float value) {
    frame.push_back(code);
    frame.push_back(0x00);
    frame.push_back(kind);
    PutFloat(frame, value);
}

void PutLongItem(Bytes& frame, std::uint8_t code, float value) {
    frame.push_back(code);
    frame.push_back(0x00);
    frame.insert(frame.end(), wire::bin::kLongWindMarker.begin(), wire::bin::kLongWindMarker.end());
    PutFloat(frame, value);
}

// The two zero bytes take the position in which self reports carry their sequence number, just
// before the CRC.
void CloseWindFrame(Bytes& frame) {
    frame.push_back(0x00);
    frame.push_back(0x00);
    CloseFrame(frame);
}

// One frame of a step: six codes from firstCode, each with two short items and, on the
// hour, a long item. The value moves on by `step` after each short item only, so a code's
// last value also opens the next code.
Bytes BuildStepFrame(std::uint32_t stamp, bool hourly, std::uint8_t firstCode, float start,
                     float step) {
    Bytes frame = BeginFrame(10, kWindReport);
    PutU32(frame, stamp);
    float v = start;
    for (int i = 0; i < 6; ++i) {
        const auto code = static_cast<std::uint8_t>(firstCode + i);
        PutShortItem(frame, code, 0x05, v);
        v += step;
        PutShortItem(frame, code, 0x07, v);
        v += step;
        // With start 180 and step 10, code 0x42 carries 180 and 190 and, on the hour, a long item
        // of 200; code 0x43 then starts at 200 as well.
        if (hourly) {
            PutLongItem(frame, code, v);
        }
    }
    CloseWindFrame(frame);
    return frame;
}

struct WindCode {
    std::uint8_t code;
    float base;
};

// For base 180 a code sends 180, t and 181; a long call adds another 181 and a long item of 182.
void PutWind1Items(Bytes& frame, const std::array<WindCode, 4>& codes, float t, bool longCall) {
    for (const WindCode& c : codes) {
        PutShortItem(frame, c.code, 0x00, c.base);
        PutShortItem(frame, c.code, 0x02, t);
        PutShortItem(frame, c.code, 0x05, c.base + 1.0f);
        if (longCall) {
            PutShortItem(frame, c.code, 0x06, c.base + 1.0f);
            PutLongItem(frame, c.code, c.base + 2.0f);
        }
    }
}

// Appends the frame, then its copy with the second station byte 8E.
void PushWithCopy(std::vector<Bytes>& frames, Bytes frame) {
    // Stored as a copy, so patching the local frame below leaves the first one untouched.
    frames.push_back(frame);
    frame[kStationOffset] = 0x8E;
    RestampCrc(frame);
    frames.push_back(std::move(frame));
}
}  // namespace

std::vector<Bytes> BuildWindReport(CTime& simulate) {
    std::vector<Bytes> frames;
    frames.reserve(72);
    // 36 steps of ten minutes make six hours, with two frames a step. Starting on a full hour,
    // steps 0, 6, 12 and so on are hourly, which gives long items to 12 of the 72 frames.
    for (int step = 0; step < 36; ++step) {
        // This relies on the clock standing on ten-minute marks; from minute 5, say, the steps
        // would never meet minute 0.
        const bool hourly = simulate.GetMinute() == 0;
        const std::uint32_t stamp = MinuteTimestamp(simulate);
        // The two frames cover adjoining code ranges, 0x3C to 0x41 and 0x42 to 0x47, under the
        // same timestamp.
        frames.push_back(BuildStepFrame(stamp, hourly, 0x3C, 123.45f, 0.01f));
        frames.push_back(BuildStepFrame(stamp, hourly, 0x42, 180.0f, 10.0f));
        simulate += CTimeSpan(0, 0, 10, 0);
    }
    return frames;
}

std::vector<Bytes> BuildWindReport1(WindReport1State& state, CTime now) {
    const std::uint32_t stamp = MinuteTimestamp(now);
    const std::int32_t n = state.s_nWindCount;
    // Counts 0, 6, 12 and so on are long calls, so the very first call is one.
    const bool longCall = n % 6 == 0;
    // Runs from 0 to 0.9 and starts again every ten calls: count 13 gives 0.3.
    const float t = static_cast<float>(n % 10) * 0.1f;
    constexpr std::uint16_t kStation = 0xA08D;

    std::vector<Bytes> frames;
    frames.reserve(4);

    Bytes first = BeginFrame(kStation, kWindReport);
    PutU32(first, stamp);
    PutWind1Items(first, {{{0x0B, 180.0f}, {0x0C, 10.0f}, {0x15, 180.0f}, {0x16, 10.0f}}}, t,
                  longCall);
    // Sent before it is raised: call 0 sends 0 and leaves 1, calls 1 to 6 send 1, and call 6
    // leaves 2.
    PutShortItem(first, 0x01, 0x00, state.s_fWindTotal);
    if (longCall) {
        state.s_fWindTotal += 1.0f;
    }
    PutShortItem(first, 0x04, 0x00, 12.8f);
    PutShortItem(first, 0x05, 0x00, 27.0f);
    PutShortItem(first, 0x06, 0x00, 0.8f);
    PutShortItem(first, 0x07, 0x00, 25.0f);
    PutShortItem(first, 0x08, 0x00, 0.75f);
    CloseWindFrame(first);
    PushWithCopy(frames, std::move(first));

    Bytes second = BeginFrame(kStation, kWindReport);
    PutU32(second, stamp);
    PutWind1Items(second, {{{0x1F, 180.0f}, {0x20, 10.0f}, {0x29, 180.0f}, {0x2A, 10.0f}}}, t,
                  longCall);
    CloseWindFrame(second);
    PushWithCopy(frames, std::move(second));

    // Advanced only after both frames are built, so they agree on t and on being long.
    state.s_nWindCount = NextCount(n);
    return frames;
}

}  // namespace vhf::testmode

void CVHFAcq::GetWindReport() {
    vhf::testmode::InjectFrames(*this, vhf::testmode::BuildWindReport(m_tmSimulate));
}

void CVHFAcq::GetWindReport1() {
    // Held until the frames are injected, so another channel's call can neither change the count
    // and total midway nor inject its frames of this kind in between.
    const vhf::testmode::CSharedGeneratorState shared;
    vhf::testmode::InjectFrames(
        *this, vhf::testmode::BuildWindReport1(shared->wind, CTime::GetCurrentTime()));
}
