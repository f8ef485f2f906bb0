#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Fixture.h"
#include "wire/Crc16.h"
#include "wire/Crc16Poly.h"
#include "wire/Crc16Prefix.h"

namespace {

using vztest::Bytes;

const Bytes kDigits = vztest::ToBytes(std::string("123456789"));

TEST(Crc16, CheckValueAndEmptyInput) {
    EXPECT_EQ(wire::Crc16Arc(kDigits.data(), kDigits.size()), 0xBB3D);
    EXPECT_EQ(wire::Crc16ArcBitwise(kDigits.data(), kDigits.size()), 0xBB3D);
    EXPECT_EQ(wire::Crc16Arc(kDigits.data(), 0), 0);
    EXPECT_EQ(wire::Crc16Arc(nullptr, 0), 0);
}

// Every length up to a few blocks of eight, at every start offset within a block, with
// random bytes and with the bytes that stress the table (all zeros, all ones).
TEST(Crc16, TableFormMatchesBitwiseDefinition) {
    std::mt19937 rng(12345);
    Bytes random(80);
    for (auto& b : random) {
        b = static_cast<std::uint8_t>(rng());
    }
    const Bytes zeros(80, 0x00);
    const Bytes ones(80, 0xFF);
    for (const Bytes* input : std::initializer_list<const Bytes*>{&random, &zeros, &ones}) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            for (std::size_t n = 0; offset + n <= input->size(); ++n) {
                const std::uint8_t* p = input->data() + offset;
                for (std::uint16_t seed : {std::uint16_t{0}, std::uint16_t{0xBEEF}}) {
                    ASSERT_EQ(wire::Crc16Arc(p, n, seed), wire::Crc16ArcBitwise(p, n, seed))
                        << "offset " << offset << " length " << n << " seed " << seed;
                }
            }
        }
    }
}

TEST(Crc16, ChainsOverSplitInput) {
    for (std::size_t split = 0; split <= kDigits.size(); ++split) {
        const std::uint16_t head = wire::Crc16Arc(kDigits.data(), split);
        EXPECT_EQ(wire::Crc16Arc(kDigits.data() + split, kDigits.size() - split, head), 0xBB3D)
            << "split at " << split;
    }
}

// The CRC of any stretch from the prefix registers, and a register run through zeros, both
// equal the bitwise definition.
TEST(Crc16, StretchesFromPrefixRegistersEqualTheDefinition) {
    std::mt19937 random(11);
    Bytes bytes(600);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    const Bytes zeros(wire::kMaxCrc16Zeros, 0x00);
    for (std::size_t m = 0; m <= wire::kMaxCrc16Zeros; ++m) {
        for (std::uint16_t c :
             {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{0x8000}, std::uint16_t{0xBEEF}}) {
            ASSERT_EQ(wire::Crc16ArcZeros(m, c), wire::Crc16ArcBitwise(zeros.data(), m, c))
                << m << " zeros from " << c;
        }
    }
    wire::CCrc16Prefixes<600> prefixes(bytes);
    // Asked out of order, so that registers already worked out are read back too.
    for (std::size_t to : {300, 17, 599, 0, 600}) {
        for (std::size_t from = to > wire::kMaxCrc16Zeros ? to - wire::kMaxCrc16Zeros : 0;
             from <= to; ++from) {
            ASSERT_EQ(prefixes.Of(from, to), wire::Crc16ArcBitwise(bytes.data() + from, to - from))
                << "[" << from << ", " << to << ")";
        }
    }
    EXPECT_EQ(prefixes.Extent(), 600u);
}

TEST(Crc16, CalcCrcOfTheChannel) {
    CVHFAcq channel;
    EXPECT_EQ(channel.CalcCRC(kDigits.data(), 9), 0xBB3D);
    EXPECT_EQ(channel.CalcCRC(kDigits.data(), 0), 0);
    EXPECT_EQ(channel.CalcCRC(kDigits.data(), -5), 0);
}

// --- the kernels one by one, and the constants they are built from ---

struct Kernel {
    const char* name;
    std::uint16_t (*run)(const std::uint8_t*, std::size_t, std::uint16_t);
    bool available;
};

void PrintTo(const Kernel& kernel, std::ostream* os) {
    *os << kernel.name;
}

std::vector<Kernel> Kernels() {
    return {{"slice16", &wire::detail::Crc16ArcSlice16, true},
            {"clmul", &wire::detail::Crc16ArcClmul, wire::detail::ClmulSupported()},
            {"dispatch", &wire::Crc16Arc, true}};
}

class Crc16Kernel : public ::testing::TestWithParam<Kernel> {};

// Random lengths up to several KiB at random alignments and seeds, every length up to a
// few folding strides exactly, and each input also CRCed in random pieces through the
// chaining argument: all must agree with the bit-at-a-time definition.
TEST_P(Crc16Kernel, MatchesBitwiseDefinition) {
    const Kernel& kernel = GetParam();
    if (!kernel.available) {
        GTEST_SKIP() << kernel.name << " is not supported by this processor";
    }
    std::mt19937 rng(20260314);
    Bytes pool(8192 + 64);
    for (auto& b : pool) {
        b = static_cast<std::uint8_t>(rng());
    }
    auto check = [&](std::size_t offset, std::size_t n, std::uint16_t seed) {
        const std::uint8_t* p = pool.data() + offset;
        ASSERT_EQ(kernel.run(p, n, seed), wire::Crc16ArcBitwise(p, n, seed))
            << kernel.name << " offset " << offset << " length " << n << " seed " << seed;
    };
    for (std::size_t n = 0; n <= 300; ++n) {
        check(n % 16, n, static_cast<std::uint16_t>(rng()));
    }
    for (int i = 0; i < 400; ++i) {
        const std::size_t n = rng() % 8193;
        check(rng() % 64, n, static_cast<std::uint16_t>(rng()));
    }
    for (int i = 0; i < 200; ++i) {
        const std::size_t offset = rng() % 64;
        const std::size_t n = rng() % 5000;
        const std::uint8_t* p = pool.data() + offset;
        std::uint16_t crc = 0;
        for (std::size_t done = 0; done < n;) {
            const std::size_t piece = std::min<std::size_t>(n - done, rng() % 300);
            crc = kernel.run(p + done, piece, crc);
            done += piece;
        }
        ASSERT_EQ(crc, wire::Crc16ArcBitwise(p, n)) << kernel.name << " chained, length " << n;
    }
}

// Bytes that make every table index and every carry-less product extreme.
TEST_P(Crc16Kernel, MatchesOnConstantFills) {
    const Kernel& kernel = GetParam();
    if (!kernel.available) {
        GTEST_SKIP() << kernel.name << " is not supported by this processor";
    }
    for (std::uint8_t fill : {0x00, 0xFF, 0x7E, 0x01, 0x80}) {
        const Bytes bytes(1100, fill);
        for (std::size_t n : {15, 16, 17, 31, 32, 33, 63, 64, 65, 253, 259, 1024, 1100}) {
            for (std::uint16_t seed : {0x0000, 0xFFFF, 0x8001}) {
                ASSERT_EQ(kernel.run(bytes.data(), n, seed),
                          wire::Crc16ArcBitwise(bytes.data(), n, seed))
                    << kernel.name << " fill " << int{fill} << " length " << n << " seed " << seed;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Crc16Kernel, ::testing::ValuesIn(Kernels()),
                         [](const auto& p) { return std::string(p.param.name); });

// x^n mod P, derived by shifting, against the definition: a message of a single set bit
// of degree d has the CRC x^(d+16) mod P (reflected).
TEST(Crc16Constants, PowersOfXAgreeWithTheCrcOfOneBit) {
    for (unsigned n = 0; n < 16; ++n) {
        EXPECT_EQ(wire::crcpoly::XPowMod(n), 1u << n) << n;
    }
    for (unsigned n = 16; n < 700; ++n) {
        // Degree n - 16 of a message of k bytes: bit b of the first byte has degree 8k-1-b.
        const unsigned degree = n - 16;
        const std::size_t k = degree / 8 + 1;
        const unsigned bit = static_cast<unsigned>(8 * k - 1 - degree);
        Bytes message(k, 0);
        message[0] = static_cast<std::uint8_t>(1u << bit);
        const auto expected = static_cast<std::uint16_t>(
            wire::crcpoly::Reflect(wire::Crc16ArcBitwise(message.data(), k), 16));
        ASSERT_EQ(wire::crcpoly::XPowMod(n), expected) << "x^" << n;
    }
}

// The Barrett constant is the quotient of x^80 by P: x^80 + mu * P has degree below 16.
TEST(Crc16Constants, BarrettQuotientDividesXTo80) {
    const std::uint64_t muLow = wire::crcpoly::XPowDivLow64(80);
    // mu * P with mu = x^64 + muLow, in three 32-bit words (x^0 .. x^95).
    std::uint64_t product[3] = {0, 0, 0};
    auto addShifted = [&](std::uint64_t value, unsigned shift) {
        for (unsigned bit = 0; bit < 64; ++bit) {
            if ((value >> bit) & 1u) {
                const unsigned d = bit + shift;
                product[d / 32] ^= std::uint64_t{1} << (d % 32);
            }
        }
    };
    for (unsigned pbit = 0; pbit <= 16; ++pbit) {
        if ((wire::crcpoly::kPoly >> pbit) & 1u) {
            addShifted(muLow, pbit);
            addShifted(1, 64 + pbit);
        }
    }
    product[80 / 32] ^= std::uint64_t{1} << (80 % 32);
    EXPECT_EQ(product[2], 0u);
    EXPECT_EQ(product[1], 0u);
    EXPECT_LT(product[0], 0x10000u);
    EXPECT_EQ(product[0], wire::crcpoly::XPowMod(80));
}

}  // namespace
