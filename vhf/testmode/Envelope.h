#pragma once
// The binary frame envelope shared by the binary test generators:
//   7E 7E 7E, length byte, 01, station (16-bit), function code, body, CRC-16 (low byte first).
// The length byte counts the bytes after it, CRC included. All wider numbers are stored low
// byte first; measured values are IEEE-754 single precision.

#include <cstdint>
#include <span>
#include <vector>

#include "host/ExByteArray.h"
#include "platform/Time.h"

namespace vhf::testmode {

using Bytes = std::vector<std::uint8_t>;

// Offsets inside the envelope.
inline constexpr std::size_t kLengthOffset = 3;
inline constexpr std::size_t kStationOffset = 5;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kCrcSize = 2;

// Local calendar fields read by mktime (daylight saving left to the platform), plus eight
// hours, as 32 bits.
std::uint32_t FrameTimestamp(int year, int month, int day, int hour, int minute, int second);
// The frame timestamp of a local date-time's full minute (its second taken as 0).
std::uint32_t MinuteTimestamp(CTime time);

void PutU16(Bytes& out, std::uint16_t value);
void PutU32(Bytes& out, std::uint32_t value);
void PutFloat(Bytes& out, float value);

// The eight header bytes, with the length byte still 0.
Bytes BeginFrame(std::uint16_t station, std::uint8_t function);
// Sets the length byte for a frame whose body is complete and appends the CRC.
void CloseFrame(Bytes& frame);
// Recomputes the CRC of a closed frame in place, after a header byte was changed.
void RestampCrc(Bytes& frame);

// Hands frames to the receive path: one Add per frame, in order.
void AppendFrames(CExByteArray& into, std::span<const Bytes> frames);

}  // namespace vhf::testmode
