#pragma once
// Storage for objects a channel's thread makes and deletes on every pass with bytes: its
// channel record and its protocol objects, which the module asks for afresh each pass.
// The thread keeps the last freed block of each of a few sizes for the next object of
// that size, so such an object costs no trip through malloc, whose per-thread cache and
// arena are cold when a quiet channel wakes. A class takes part by deriving from
// CThreadBlocks (objects of kThreadBlocksLargest bytes at most are kept).

#include <cstddef>

namespace host {

inline constexpr std::size_t kThreadBlocksLargest = 512;

// A base of a class whose objects go through the thread's blocks.
struct CThreadBlocks {
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;
};

// A block of `size` bytes: one the thread kept, or a new one.
void* TakeThreadBlock(std::size_t size);
// Keeps the block for the thread's next object of its size, or frees it.
void GiveThreadBlock(void* block, std::size_t size) noexcept;
// Blocks the calling thread keeps now.
int ThreadBlocksKept();

}  // namespace host
