#pragma once
// The character-based frames, as the generators write them and the host's TEXT protocol
// reads them. A text frame is tokens each followed by one space, then two checksum
// characters and "NN". The BCD variant marks each field with CC <identifier> FF and packs
// the digits two to a byte, closed by CC, the checksum characters and "NN".

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wire::text {

inline constexpr std::uint8_t kFieldMark = 0xCC;
inline constexpr std::uint8_t kValueMark = 0xFF;
inline constexpr std::uint8_t kEnd = 'N';
// Two checksum characters and "NN".
inline constexpr std::size_t kTailSize = 4;

// The two checksum characters of the counted bytes (everything before them): c = -(sum
// mod 256), then 0x60 | high nibble and 0x60 | low nibble.
std::array<std::uint8_t, 2> Checksum(std::span<const std::uint8_t> counted);

}  // namespace wire::text
