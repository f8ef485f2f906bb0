/*
 * Moves a CRC register over a run of zero bytes with two table steps, one for the length's
 * remainder by 16 and one for its multiple of 16. It also holds the table for feeding in a single
 * byte. All tables are computed at compile time from the bitwise CRC.
 */
#include "wire/Crc16Prefix.h"

#include "wire/Crc16.h"

namespace wire {
namespace {

using ZeroTable = std::array<std::uint16_t, 512>;  // images of the low byte, then the high

// The zero run is linear over XOR, so the images of the sixteen one-bit registers give every
// other: 0x0003 maps to basis[0] ^ basis[1]. zeros must not exceed 256, the size of kZeros.
constexpr ZeroTable MakeZeroTable(std::size_t zeros) {
    constexpr std::array<std::uint8_t, 256> kZeros{};
    std::array<std::uint16_t, 16> basis{};
    for (unsigned bit = 0; bit < 16; ++bit) {
        basis[bit] = Crc16ArcBitwise(kZeros.data(), zeros, static_cast<std::uint16_t>(1u << bit));
    }
    ZeroTable table{};
    for (unsigned v = 0; v < 256; ++v) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (v & (1u << bit)) {
                table[v] ^= basis[bit];
                table[256 + v] ^= basis[bit + 8];
            }
        }
    }
    return table;
}

struct ZeroTables {
    std::array<ZeroTable, 16> ones{};      // 0..15 zero bytes
    std::array<ZeroTable, 17> sixteens{};  // 0, 16, ..., 256 zero bytes
};

constexpr ZeroTables MakeZeroTables() {
    ZeroTables t;
    for (std::size_t m = 0; m < t.ones.size(); ++m) {
        t.ones[m] = MakeZeroTable(m);
    }
    for (std::size_t m = 0; m < t.sixteens.size(); ++m) {
        t.sixteens[m] = MakeZeroTable(16 * m);
    }
    return t;
}

constexpr std::array<std::uint16_t, 256> MakeByteStep() {
    std::array<std::uint16_t, 256> step{};
    for (unsigned b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        step[b] = Crc16ArcBitwise(&byte, 1);
    }
    return step;
}

constexpr ZeroTables kZeroTables = MakeZeroTables();

std::uint16_t Apply(const ZeroTable& t, std::uint16_t c) {
    return static_cast<std::uint16_t>(t[c & 0xFF] ^ t[256 + (c >> 8)]);
}

}  // namespace

namespace detail {
constinit const std::array<std::uint16_t, 256> kCrc16ByteStep = MakeByteStep();
}  // namespace detail

std::uint16_t Crc16ArcZeros(std::size_t m, std::uint16_t c) {
    // m = 100 runs 4 zeros through ones[4], then 96 through sixteens[6]. The largest m, 271, uses
    // ones[15] and sixteens[16]; 272 would index past the end of sixteens.
    return Apply(kZeroTables.sixteens[m / 16], Apply(kZeroTables.ones[m % 16], c));
}

}  // namespace wire
