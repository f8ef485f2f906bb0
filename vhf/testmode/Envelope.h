#pragma once
// Building binary frames for the test generators; the envelope's layout is in
// wire/BinFrame.h.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/Time.h"
#include "wire/BinFrame.h"

namespace vhf::testmode {

using Bytes = std::vector<std::uint8_t>;

// The frame timestamp of local calendar fields read by mktime (daylight saving left to
// the platform).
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

}  // namespace vhf::testmode
