#pragma once
// CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final XOR.
// Check value: "123456789" gives 0xBB3D.

#include <cstddef>
#include <cstdint>

namespace wire {

// Continues a CRC over more bytes: Crc16Arc(b, n2, Crc16Arc(a, n1)) equals the CRC of a
// followed by b. Runs the fastest kernel that the processor supports.
std::uint16_t Crc16Arc(const std::uint8_t* data, std::size_t count, std::uint16_t crc = 0);

// The bit-at-a-time definition, kept as the reference the fast forms are checked against.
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

// The kernels behind Crc16Arc, callable one by one so each can be checked on its own.
// Both take the same arguments as Crc16Arc and need a non-null data pointer when count > 0.
namespace detail {

// Table-driven, sixteen bytes per step; runs on every processor.
std::uint16_t Crc16ArcSlice16(const std::uint8_t* data, std::size_t count, std::uint16_t crc);

// Carry-less-multiply folding; only where ClmulSupported() says so.
std::uint16_t Crc16ArcClmul(const std::uint8_t* data, std::size_t count, std::uint16_t crc);

// True on an x86-64 processor with PCLMULQDQ and SSE4.1.
bool ClmulSupported();

}  // namespace detail
}  // namespace wire
