#include "host/ThreadBlocks.h"

#include <new>

namespace {

constexpr int kSlots = 4;

// Plain data, so that it can be used at any point of the thread's life, its exit too.
struct Slots {
    void* block[kSlots];
    std::size_t size[kSlots];
    bool ended;  // the thread's blocks were freed: none is kept from now on
};

thread_local Slots t_slots;

// Frees the thread's blocks when it ends.
struct Release {
    bool armed = false;
    ~Release() {
        t_slots.ended = true;
        for (void*& block : t_slots.block) {
            ::operator delete(block);
            block = nullptr;
        }
    }
};

thread_local Release t_release;

}  // namespace

void* host::CThreadBlocks::operator new(std::size_t size) {
    return TakeThreadBlock(size);
}

void host::CThreadBlocks::operator delete(void* block, std::size_t size) noexcept {
    GiveThreadBlock(block, size);
}

void* host::TakeThreadBlock(std::size_t size) {
    Slots& s = t_slots;
    for (int i = 0; i < kSlots; ++i) {
        if (s.block[i] != nullptr && s.size[i] == size) {
            void* block = s.block[i];
            s.block[i] = nullptr;
            return block;
        }
    }
    return ::operator new(size);
}

void host::GiveThreadBlock(void* block, std::size_t size) noexcept {
    Slots& s = t_slots;
    if (block != nullptr && size <= kThreadBlocksLargest && !s.ended) {
        for (int i = 0; i < kSlots; ++i) {
            if (s.block[i] == nullptr) {
                // The first block kept arms the thread's release (made on first use).
                t_release.armed = true;
                s.block[i] = block;
                s.size[i] = size;
                return;
            }
        }
    }
    ::operator delete(block);
}

int host::ThreadBlocksKept() {
    int kept = 0;
    for (void* block : t_slots.block) {
        kept += block != nullptr ? 1 : 0;
    }
    return kept;
}
