#include "vhf/test/Crc16.h"

#include <array>

namespace vhf {
namespace {

using SliceTables = std::array<std::array<std::uint16_t, 256>, 8>;

// kTables[k][b] is the register after feeding byte b into a zero register, followed by k
// zero bytes. Eight bytes are then folded in with eight look-ups and no loop over bits.
constexpr SliceTables MakeTables() {
    SliceTables tables{};
    for (unsigned b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        tables[0][b] = Crc16ArcBitwise(&byte, 1);
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (unsigned b = 0; b < 256; ++b) {
            const std::uint16_t prev = tables[k - 1][b];
            tables[k][b] = static_cast<std::uint16_t>((prev >> 8) ^ tables[0][prev & 0xFFu]);
        }
    }
    return tables;
}

constexpr SliceTables kTables = MakeTables();

}  // namespace

std::uint16_t Crc16Arc(const std::uint8_t* data, std::size_t count, std::uint16_t crc) {
    if (data == nullptr) {
        return crc;
    }
    while (count >= 8) {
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

}  // namespace vhf
