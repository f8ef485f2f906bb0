#pragma once
// CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final XOR.
// Check value: "123456789" gives 0xBB3D.

#include <cstddef>
#include <cstdint>

namespace vhf {

// Continues a CRC over more bytes: Crc16Arc(b, n2, Crc16Arc(a, n1)) equals the CRC of a
// followed by b.
std::uint16_t Crc16Arc(const std::uint8_t* data, std::size_t count, std::uint16_t crc = 0);

// The bit-at-a-time definition, kept as the reference the fast form is checked against.
constexpr std::uint16_t Crc16ArcBitwise(const std::uint8_t* data, std::size_t count,
                                        std::uint16_t crc = 0) {
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u)
                             : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

}  // namespace vhf
