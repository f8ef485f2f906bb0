// The binary protocol's rejection batch: after a rejected front it skips, in one call, the
// bytes that dropping one byte and scanning again would skip, and counts them the same.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Fixture.h"
#include "host/protocols/BinScan.h"
#include "wire/Crc16.h"

namespace {

using hostproto::RejectCounts;
using hostproto::ScanResult;
using hostproto::binscan::Candidate;
using Bytes = std::vector<std::uint8_t>;

void Count(RejectCounts& counts, Candidate kind) {
    ++(kind == Candidate::BadLength ? counts.badLength : counts.badCrc);
}

// One byte at a time: each rejected candidate gives up its first byte, bytes before the
// next sync go as no-sync, and the scan stops at a candidate that is valid or incomplete,
// or at `limit`.
ScanResult OneByteAtATime(hostproto::ByteSpan w, std::size_t limit = SIZE_MAX) {
    std::size_t size = 0;
    RejectCounts rejected;
    Count(rejected, hostproto::binscan::CheckAt(w, 0, size));
    std::size_t pos = 1;
    while (pos < w.size() && pos < limit) {
        const std::size_t at = std::min(hostproto::binscan::FindSync(w, pos), limit);
        rejected.noSync += at - pos;
        pos = at;
        if (at >= w.size() || at >= limit) {
            break;
        }
        const Candidate kind = hostproto::binscan::CheckAt(w, at, size);
        if (kind == Candidate::Valid || kind == Candidate::Incomplete) {
            break;
        }
        Count(rejected, kind);
        pos = at + 1;
    }
    return {ScanResult::Action::Skip, pos, rejected};
}

Bytes ValidFrame(std::uint8_t function) {
    Bytes f = vztest::FromHex("7E7E7E0A010A00");
    f.push_back(function);
    f.insert(f.end(), {0x01, 0x02, 0x03, 0x04});
    const std::uint16_t crc = wire::Crc16Arc(f.data(), f.size());
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

using vztest::Concat;

TEST(BinResync, SkipsWhatOneByteAtATimeWouldSkip) {
    const Bytes frame = ValidFrame(0x2A);
    const struct {
        const char* what;
        Bytes input;
        std::size_t count;
    } cases[] = {
        {"a bad length, then a frame", Concat({vztest::FromHex("7E7E7E03AA"), frame}), 5},
        {"a bad CRC, then a frame", Concat({Bytes(frame.begin(), frame.end() - 1), {0x00}, frame}),
         frame.size()},
        {"bad lengths one after another, then noise", vztest::FromHex("7E7E7E037E7E7E047E7E7E05AA"),
         13},
        {"a bad length, then the start of a sync at the end", vztest::FromHex("7E7E7E03007E7E"), 5},
        {"a bad length, then nothing", vztest::FromHex("7E7E7E03"), 4},
    };
    for (const auto& c : cases) {
        std::size_t size = 0;
        const Candidate front = hostproto::binscan::CheckAt(c.input, 0, size);
        ASSERT_TRUE(front == Candidate::BadLength || front == Candidate::BadCrc) << c.what;
        const ScanResult batch = hostproto::binscan::SkipRejected(c.input, front);
        EXPECT_EQ(batch.count, c.count) << c.what;
        EXPECT_EQ(batch, OneByteAtATime(c.input)) << c.what;
    }
}

// Sync-like noise with frames in it: the batch stops where one byte at a time stops, or
// earlier at a sync it leaves for the next call, with the same counts up to there.
TEST(BinResync, AgreesWithOneByteAtATimeOnSyncLikeNoise) {
    std::mt19937 random(5);
    const Bytes frames[] = {ValidFrame(0x2A), ValidFrame(0x3A), ValidFrame(0x99)};
    for (int round = 0; round < 2000; ++round) {
        Bytes stream = vztest::FromHex("7E7E7E");
        stream.push_back(static_cast<std::uint8_t>(random() % 6));  // a length that cannot be
        const std::size_t pieces = 1 + random() % 12;
        for (std::size_t p = 0; p < pieces; ++p) {
            const std::size_t noise = random() % 40;
            for (std::size_t i = 0; i < noise; ++i) {
                stream.push_back(random() % 3 != 0 ? 0x7E : static_cast<std::uint8_t>(random()));
            }
            if (random() % 4 == 0) {
                const Bytes& f = frames[random() % 3];
                stream.insert(stream.end(), f.begin(), f.end());
            }
        }
        const ScanResult batch = hostproto::binscan::SkipRejected(stream, Candidate::BadLength);
        const ScanResult whole = OneByteAtATime(stream);
        ASSERT_GE(batch.count, 1u);
        ASSERT_LE(batch.count, whole.count) << vztest::ToHex(stream);
        EXPECT_EQ(batch.rejected.Total(), batch.count);
        if (batch.count < whole.count) {
            EXPECT_EQ(hostproto::binscan::FindSync(stream, batch.count), batch.count);
            EXPECT_EQ(batch, OneByteAtATime(stream, batch.count)) << vztest::ToHex(stream);
        } else {
            EXPECT_EQ(batch, whole) << vztest::ToHex(stream);
        }
    }
}

}  // namespace
