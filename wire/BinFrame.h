#pragma once
// The binary frame envelope, as the generators write it and the host's BIN protocol reads
// it:
//   7E 7E 7E, length byte, address 01, station (16-bit), function code, body,
//   CRC-16/ARC of everything before it (low byte first).
// The length byte counts the bytes after it, CRC included. Wider numbers are stored low
// byte first; measured values are IEEE-754 single precision.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace wire::bin {

inline constexpr std::uint8_t kSync = 0x7E;
inline constexpr std::size_t kSyncSize = 3;
inline constexpr std::size_t kLengthOffset = 3;
inline constexpr std::size_t kAddressOffset = 4;
inline constexpr std::uint8_t kAddress = 0x01;
inline constexpr std::size_t kStationOffset = 5;
inline constexpr std::size_t kFunctionOffset = 7;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kCrcSize = 2;
// The length byte is the frame's size less the sync and the length byte itself.
inline constexpr std::size_t kLengthBias = kSyncSize + 1;
inline constexpr std::size_t kMinFrame = kHeaderSize + kCrcSize;
inline constexpr std::size_t kMaxFrame = 0xFF + kLengthBias;

// Function codes of the frames the generators make and the decoder knows.
inline constexpr std::uint8_t kSelfReport = 0x2A;
inline constexpr std::uint8_t kWindReport = 0x3A;
inline constexpr std::uint8_t kHourlyHistory = 0x3C;

// Frames carry the local wall-clock time counted from 1970 as if the zone were UTC+8:
// epoch seconds of the local calendar fields plus eight hours. History records store
// their time the same way.
inline constexpr std::int64_t kTimestampBias = 28800;

constexpr std::uint32_t StampOf(std::int64_t localEpoch) {
    return static_cast<std::uint32_t>(localEpoch + kTimestampBias);
}
constexpr std::time_t LocalEpochOf(std::uint32_t stamp) {
    return static_cast<std::time_t>(stamp) - kTimestampBias;
}

// Bodies. Self report: time, measurement items (16-bit id, value), sequence.
inline constexpr std::size_t kTimeSize = 4;
inline constexpr std::size_t kSeqSize = 2;
inline constexpr std::size_t kMeasurementSize = 6;
// Wind report: time, short items (id, kind byte, value) and long items (id, marker,
// value), then 00 00.
inline constexpr std::size_t kShortWindSize = 7;
inline constexpr std::size_t kLongWindSize = 9;
inline constexpr std::array<std::uint8_t, 3> kLongWindMarker{0x08, 0x08, 0x07};
// Hourly history: sequence and a zero byte, then records of time and value.
inline constexpr std::size_t kHistoryHeadSize = 3;
inline constexpr std::size_t kHistoryRecordSize = 8;

}  // namespace wire::bin
