// The receive pass of a quiet channel, once its first passes have sized its storage,
// allocates nothing of its own: what a pass allocates is what the host's calls it is made
// of allocate (the channel record, a protocol object a name, the port read and the command
// pass). This binary counts the allocations of its own thread through operator new.
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "host/protocols/Protocols.h"

namespace {

thread_local long t_allocations = 0;

}  // namespace

// Every form is replaced, so that what one form allocates another frees alike.
namespace {

void* Allocate(std::size_t size) noexcept {
    ++t_allocations;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = Allocate(size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

using vztest::ChannelTest;
using vztest::FakeProtocol;
using vztest::FromHex;

namespace {

// Frames "AA <n> <n bytes>", counted.
void LengthFramed(FakeProtocol& p, int* frames) {
    p.extract = vztest::ExtractLengthFramed;
    p.handle = [frames](const CExByteArray&, CZELAcqThread*) { ++*frames; };
}

class ReceiveAllocations : public ChannelTest {
protected:
    // Allocations of `step` on this thread.
    template <class Step>
    static long Count(Step step) {
        const long before = t_allocations;
        step();
        return t_allocations - before;
    }
    int m_frames = 0;
};

TEST_F(ReceiveAllocations, AQuietChannelsPassAllocatesOnlyWhatItsHostCallsDo) {
    PutRecord("P,Q");
    RegisterFake("P", [this](FakeProtocol& p) { LengthFramed(p, &m_frames); });
    RegisterFake("Q", [](FakeProtocol& p) {
        p.extract = [](const CExByteArray& w, CExByteArray& skipped, CExByteArray&) {
            skipped.Add(w.GetData(), 1);  // one byte a call: many runs and calls
        };
    });
    // What the pass's host calls allocate, made outside a pass: the record, a protocol
    // object a name, and a pass with nothing new (the port read and the command pass).
    const std::string key =
        CCommChannel::GetName(m_channel->m_nChannel, m_channel->m_strChannel, 0);
    const auto hostCalls = [&] {
        CCommChannelRT::GetCommChannelRT(key).reset();
        CProtocol::CreateNew("P", nullptr).reset();
        CProtocol::CreateNew("Q", nullptr).reset();
        m_channel->SingleStep();
    };
    // Noise, a frame, and the head of the next frame, which waits for the next pass.
    const auto pass = [&](const char* hex) {
        m_port->QueueRead(FromHex(hex));
        return Count([&] { m_channel->SingleStep(); });
    };
    // The buffer keeps the newest 1000 bytes that every protocol passed over: noise that
    // fills it first, so that it has reached its bound (and its storage its size).
    m_port->QueueRead(vztest::Bytes(1200, 0x01));
    m_channel->SingleStep();
    for (int i = 0; i < 4; ++i) {
        pass("01 02 AA 01 33 AA");
        pass("02 44 07 AA 02 55 66 AA 01");
        hostCalls();
    }
    const long baseline = Count(hostCalls);
    for (int i = 0; i < 3; ++i) {
        for (const char* bytes : {"01 02 AA 01 33 AA", "02 44 07 AA 02 55 66 AA 01"}) {
            const int frames = m_frames;
            EXPECT_EQ(pass(bytes), baseline) << bytes;
            EXPECT_EQ(m_frames, frames + 2) << bytes;
        }
    }
}

// A thread's decoder keeps a frame's storage only while the thread decodes often: a quiet
// thread gives it back after each frame (its next frame allocates it again), a busy one
// decodes into it without allocating it again.
TEST(DecodeStorage, AQuietThreadGivesTheFrameBackABusyOneKeepsIt) {
    const std::string text =
        "ST 60066765 DD 0428 TT 1500 Z1 2245 PF5 1355 1355 1355 1355 1355 1350 1350 1350 1350 "
        "1345 1345 1345 1345 TT 1425 Z1 2258 S1 128 C1 251 keNN";
    const vztest::Bytes wind = FromHex(
        "7E 7E 7E 60 01 0A 00 3A D8 84 79 47 3C 00 05 66 E6 F6 42 3C 00 07 85 EB F6 42 "
        "3D 00 05 A4 F0 F6 42 3D 00 07 C3 F5 F6 42 3E 00 05 E2 FA F6 42 3E 00 07 01 00 F7 42 "
        "3F 00 05 20 05 F7 42 3F 00 07 3F 0A F7 42 40 00 05 5E 0F F7 42 40 00 07 7D 14 F7 42 "
        "41 00 05 9C 19 F7 42 41 00 07 BB 1E F7 42 00 00 72 D1");
    for (const bool isText : {false, true}) {
        const vztest::Bytes bytes = isText ? vztest::Bytes(text.begin(), text.end()) : wind;
        const CExByteArray frame(bytes.data(), static_cast<int>(bytes.size()));
        std::vector<long> counts;
        // A thread of its own: its decode frame starts empty.
        std::thread([&] {
            hostproto::CBinProtocol bin;
            hostproto::CTextProtocol txt;
            CProtocol& protocol = isText ? static_cast<CProtocol&>(txt) : bin;
            for (int i = 0; i < 300; ++i) {
                const long before = t_allocations;
                ASSERT_EQ(protocol.HandleFrame(frame, nullptr), 1);
                counts.push_back(t_allocations - before);
            }
        }).join();
        ASSERT_EQ(counts.size(), 300U) << isText;
        // Busy: 300 frames in well under a second keep the storage (a text frame's values
        // are still made per frame).
        const long busy = counts.back();
        if (!isText) {
            EXPECT_EQ(busy, 0);
        }
        // Quiet (the first frames): given back after each frame, and made again at once to
        // the size the frame needs, items and bytes.
        EXPECT_GT(counts[1], busy) << isText;
        EXPECT_LE(counts[1], busy + 2) << isText;
        EXPECT_EQ(counts[2], counts[1]) << isText;
    }
}

}  // namespace
