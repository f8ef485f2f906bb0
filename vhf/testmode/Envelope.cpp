/*
 * Builds binary frames as growing byte vectors: BeginFrame writes the header, callers append the
 * body with the Put functions, and CloseFrame fills in the length and appends the CRC. RestampCrc
 * serves callers that patch bytes of a frame already closed. Multi-byte values, the CRC included,
 * go low byte first.
 */
#include "vhf/testmode/Envelope.h"

#include <bit>

#include "wire/Crc16.h"

namespace vhf::testmode {
namespace {
using namespace wire::bin;

void PutCrc(Bytes& frame, std::size_t covered) {
    const std::uint16_t crc = wire::Crc16Arc(frame.data(), covered);
    frame[covered] = static_cast<std::uint8_t>(crc & 0xFFu);
    frame[covered + 1] = static_cast<std::uint8_t>(crc >> 8);
}
}  // namespace

std::uint32_t FrameTimestamp(int year, int month, int day, int hour, int minute, int second) {
    return StampOf(platform::MakeLocalTime(year, month, day, hour, minute, second));
}

std::uint32_t MinuteTimestamp(CTime time) {
    const std::tm t = time.GetLocalTm();
    return FrameTimestamp(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, 0);
}

void PutU16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFFu));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutU32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFFu));
    }
}

// Copies the bit pattern instead of converting the value: 1.0f is 0x3F800000 and goes out as 00 00
// 80 3F.
void PutFloat(Bytes& out, float value) {
    PutU32(out, std::bit_cast<std::uint32_t>(value));
}

Bytes BeginFrame(std::uint16_t station, std::uint8_t function) {
    Bytes frame{kSync, kSync, kSync, 0x00, kAddress};
    frame.reserve(256);
    PutU16(frame, station);
    frame.push_back(function);
    return frame;
}

void CloseFrame(Bytes& frame) {
    // The CRC also covers the length byte, so the length has to be set first.
    frame[kLengthOffset] = static_cast<std::uint8_t>(frame.size() + kCrcSize - kLengthBias);
    frame.resize(frame.size() + kCrcSize);
    PutCrc(frame, frame.size() - kCrcSize);
}

void RestampCrc(Bytes& frame) {
    if (frame.size() >= kHeaderSize + kCrcSize) {
        PutCrc(frame, frame.size() - kCrcSize);
    }
}

}  // namespace vhf::testmode
