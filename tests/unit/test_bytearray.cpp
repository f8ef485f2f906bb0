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

// A reader fills the room in place: the bytes before it stay as they were, whether the
// room came from spare capacity, from moving the live bytes to the front past a removed
// head, or from new storage; only what Extend keeps is added.
TEST(ExByteArray, RoomFilledInPlaceKeepsWhatWasThereAndAddsWhatIsKept) {
    struct Case {
        const char* name;
        std::size_t before;   // bytes added first
        std::size_t removed;  // of them, taken off the front
        std::size_t room;
    };
    const Case cases[] = {
        {"an empty array", 0, 0, 4096},
        {"spare capacity", 100, 0, 10},
        {"a dead front to reuse", 2000, 1500, 1000},
        {"new storage", 3000, 10, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes first = Iota(c.before);
        CExByteArray a;
        a.Add(first);
        a.Remove(0, static_cast<int>(c.removed));
        Bytes expected(first.begin() + static_cast<std::ptrdiff_t>(c.removed), first.end());
        std::uint8_t* room = a.Room(c.room);
        ASSERT_GE(a.GetCapacity(), c.before - c.removed + c.room);
        const std::size_t kept = c.room / 2 + 1;
        for (std::size_t i = 0; i < c.room; ++i) {
            room[i] = static_cast<std::uint8_t>(0xA0 + i % 16);
        }
        a.Extend(kept);
        for (std::size_t i = 0; i < kept; ++i) {
            expected.push_back(static_cast<std::uint8_t>(0xA0 + i % 16));
        }
        EXPECT_EQ(ToHex(a), ToHex(expected));
    }
}
