// The receive pass of a quiet channel, once its first passes have sized its storage,
// allocates nothing of its own: what a pass allocates is what the host's calls it is made
// of allocate (the channel record, a protocol object a name, the port read and the command
// pass). This binary counts the allocations of its own thread through operator new.
#include <cstdlib>
#include <new>

#include "Fixture.h"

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

}  // namespace
