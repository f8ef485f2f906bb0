/*
 * Computes CRC-16/ARC with a kernel picked on the first call and kept for the life of the process.
 * The table kernel takes sixteen bytes per step, then at most one block of eight, then single
 * bytes, each stage starting from the register the last one left. Its tables are built at compile
 * time from the bitwise definition, so both follow the same polynomial.
 */
#include "wire/Crc16.h"

#include <array>

namespace wire {
namespace {

constexpr std::size_t kSlices = 16;
using SliceTables = std::array<std::array<std::uint16_t, 256>, kSlices>;

// kTables[k][b] is the register after feeding byte b into a zero register, followed by k
// zero bytes. Sixteen bytes are then folded in with sixteen independent look-ups.
constexpr SliceTables MakeTables() {
    SliceTables tables{};
    for (unsigned b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        tables[0][b] = Crc16ArcBitwise(&byte, 1);
    }
    // Row k extends row k - 1 by one zero byte, so row 0 must be complete first and the rows
    // filled in ascending order.
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (unsigned b = 0; b < 256; ++b) {
            const std::uint16_t prev = tables[k - 1][b];
            tables[k][b] = static_cast<std::uint16_t>((prev >> 8) ^ tables[0][prev & 0xFFu]);
        }
    }
    return tables;
}

constexpr SliceTables kTables = MakeTables();

using Kernel = std::uint16_t (*)(const std::uint8_t*, std::size_t, std::uint16_t);

Kernel ChooseKernel() {
    return detail::ClmulSupported() ? &detail::Crc16ArcClmul : &detail::Crc16ArcSlice16;
}

}  // namespace

namespace detail {

std::uint16_t Crc16ArcSlice16(const std::uint8_t* data, std::size_t count, std::uint16_t crc) {
    while (count >= kSlices) {
        // The 16-bit register overlaps only the first two bytes: its low byte goes into data[0],
        // its high byte into data[1]. data[0] has fifteen bytes after it, hence row 15; data[15]
        // has none, hence row 0.
        const auto x0 = static_cast<std::uint8_t>(data[0] ^ (crc & 0xFFu));
        const auto x1 = static_cast<std::uint8_t>(data[1] ^ (crc >> 8));
        crc = static_cast<std::uint16_t>(
            kTables[15][x0] ^ kTables[14][x1] ^ kTables[13][data[2]] ^ kTables[12][data[3]] ^
            kTables[11][data[4]] ^ kTables[10][data[5]] ^ kTables[9][data[6]] ^
            kTables[8][data[7]] ^ kTables[7][data[8]] ^ kTables[6][data[9]] ^ kTables[5][data[10]] ^
            kTables[4][data[11]] ^ kTables[3][data[12]] ^ kTables[2][data[13]] ^
            kTables[1][data[14]] ^ kTables[0][data[15]]);
        data += kSlices;
        count -= kSlices;
    }
    // At most 15 bytes are left here, so one step of eight is enough: 31 bytes go as 16 + 8 + 7
    // single ones.
    if (count >= 8) {
        const auto x0 = static_cast<std::uint8_t>(data[0] ^ (crc & 0xFFu));
        const auto x1 = static_cast<std::uint8_t>(data[1] ^ (crc >> 8));
        crc = static_cast<std::uint16_t>(
            kTables[7][x0] ^ kTables[6][x1] ^ kTables[5][data[2]] ^ kTables[4][data[3]] ^
            kTables[3][data[4]] ^ kTables[2][data[5]] ^ kTables[1][data[6]] ^ kTables[0][data[7]]);
        data += 8;
        count -= 8;
    }
    for (; count > 0; --count, ++data) {
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kTables[0][(crc ^ *data) & 0xFFu]);
    }
    return crc;
}

}  // namespace detail

std::uint16_t Crc16Arc(const std::uint8_t* data, std::size_t count, std::uint16_t crc) {
    // The kernels do not test for null; here it returns the register unchanged, whatever count
    // says.
    if (data == nullptr) {
        return crc;
    }
    // Chosen once: the processor does not change under a running process.
    static const Kernel kernel = ChooseKernel();
    return kernel(data, count, crc);
}

}  // namespace wire
