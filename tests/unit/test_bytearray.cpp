#include <numeric>

#include "Fixture.h"

using vztest::Bytes;
using vztest::ToHex;

namespace {

Bytes Iota(std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{0});
    return b;
}

}  // namespace

TEST(ExByteArray, AddIgnoresEmptyAndNegativeCounts) {
    CExByteArray a;
    const std::uint8_t byte = 0x7E;
    EXPECT_EQ(a.Add(&byte, 0), 0);
    EXPECT_EQ(a.Add(&byte, -3), 0);
    EXPECT_EQ(a.Add(nullptr, 4), 0);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.Add(&byte, 1), 1);
    EXPECT_EQ(ToHex(a), "7E");
}

TEST(ExByteArray, RemoveClosesTheGapAndClipsTheRange) {
    struct Case {
        int index, count;
        const char* left;
    };
    const Case cases[] = {
        {0, 2, "02 03 04 05"},
        {2, 2, "00 01 04 05"},
        {4, 9, "00 01 02 03"},
        {-1, 2, "00 01 02 03 04 05"},
        {6, 1, "00 01 02 03 04 05"},
        {1, 0, "00 01 02 03 04 05"},
        {0, 6, ""},
    };
    for (const Case& c : cases) {
        CExByteArray a;
        a.Add(Iota(6));
        a.Remove(c.index, c.count);
        EXPECT_EQ(ToHex(a), c.left) << "Remove(" << c.index << ", " << c.count << ")";
    }
}

TEST(ExByteArray, FrontRemovalKeepsOrderAcrossCompactionAndAppends) {
    CExByteArray a;
    Bytes expected;
    std::uint8_t next = 0;
    for (int round = 0; round < 2000; ++round) {
        Bytes chunk(static_cast<std::size_t>(round % 7 + 1));
        for (auto& b : chunk) {
            b = next++;
        }
        a.Add(chunk);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        const int drop = round % 5;
        a.Remove(0, drop);
        expected.erase(expected.begin(),
                       expected.begin() + std::min<std::ptrdiff_t>(drop, std::ssize(expected)));
        ASSERT_EQ(vztest::ToBytes(a), expected) << "round " << round;
    }
}

TEST(ExByteArray, GivesMemoryBackAfterShrinking) {
    CExByteArray a;
    a.Add(Bytes(1 << 20, 0x55));
    ASSERT_GE(a.GetCapacity(), std::size_t{1} << 20);
    a.Remove(0, a.GetSize() - 1000);
    EXPECT_EQ(a.GetSize(), 1000);
    EXPECT_LE(a.GetCapacity(), std::size_t{4096});

    a.RemoveAll();
    a.Add(Bytes(1 << 20, 0x55));
    a.RemoveAll();
    EXPECT_LE(a.GetCapacity(), std::size_t{4096});
}
