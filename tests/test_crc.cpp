/*
 * Checks Crc16Arc against the known value for the digits 1 to 9, against Crc16ArcBitwise over many
 * lengths and start offsets, and through the channel's CalcCRC. The tests that expect 0xBB3D share
 * kDigits as input. The optional third argument is a running CRC, so a result for one run of bytes
 * can be fed into the call for the next.
 */
#include <cstdint>
#include <random>

#include "Fixture.h"
#include "vhf/test/Crc16.h"

namespace {

using vztest::Bytes;

const Bytes kDigits = vztest::ToBytes(std::string("123456789"));

TEST(Crc16, CheckValueAndEmptyInput) {
    EXPECT_EQ(vhf::Crc16Arc(kDigits.data(), kDigits.size()), 0xBB3D);
    EXPECT_EQ(vhf::Crc16ArcBitwise(kDigits.data(), kDigits.size()), 0xBB3D);
    EXPECT_EQ(vhf::Crc16Arc(kDigits.data(), 0), 0);
    EXPECT_EQ(vhf::Crc16Arc(nullptr, 0), 0);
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
            // The bound keeps each read inside the 80 bytes: at offset 7 the longest run is 73.
            for (std::size_t n = 0; offset + n <= input->size(); ++n) {
                const std::uint8_t* p = input->data() + offset;
                for (std::uint16_t seed : {std::uint16_t{0}, std::uint16_t{0xBEEF}}) {
                    ASSERT_EQ(vhf::Crc16Arc(p, n, seed), vhf::Crc16ArcBitwise(p, n, seed))
                        << "offset " << offset << " length " << n << " seed " << seed;
                }
            }
        }
    }
}

TEST(Crc16, ChainsOverSplitInput) {
    // Split 0 gives an empty head, and split 9 an empty tail that must hand the seed back
    // unchanged.
    for (std::size_t split = 0; split <= kDigits.size(); ++split) {
        const std::uint16_t head = vhf::Crc16Arc(kDigits.data(), split);
        EXPECT_EQ(vhf::Crc16Arc(kDigits.data() + split, kDigits.size() - split, head), 0xBB3D)
            << "split at " << split;
    }
}

TEST(Crc16, CalcCrcOfTheChannel) {
    CVHFAcq channel;
    EXPECT_EQ(channel.CalcCRC(kDigits.data(), 9), 0xBB3D);
    EXPECT_EQ(channel.CalcCRC(kDigits.data(), 0), 0);
    // A negative length must count as empty input and give 0.
    EXPECT_EQ(channel.CalcCRC(kDigits.data(), -5), 0);
}

}  // namespace
