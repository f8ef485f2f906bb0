#pragma once
// A table a thread keeps for itself, made once the thread uses it often. Held by pointer,
// not in the thread's static storage: that storage is laid out and cleared for every
// thread at its start, so a table kept there would cost each of thousands of channel
// threads its size even when the thread never formats. And made only for a thread that
// calls for it kBusyCalls times within kBusyWindow: a channel that formats a frame a
// second gains nothing from a table, and a thousand such channels would each hold one.

#include <chrono>
#include <cstdint>
#include <memory>

namespace vhfhost {

inline constexpr unsigned kBusyCalls = 256;
inline constexpr std::chrono::milliseconds kBusyWindow{1000};

// The thread's table, or null while the thread is not busy (the caller does without).
template <class Table>
Table* ThreadCache() {
    thread_local std::unique_ptr<Table> table;
    thread_local unsigned calls = 0;
    thread_local std::int64_t since = 0;  // steady-clock ns of the last count's start
    if (table) {
        return table.get();
    }
    if (++calls < kBusyCalls) {
        return nullptr;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (since != 0 &&
        now - since < std::chrono::duration_cast<std::chrono::nanoseconds>(kBusyWindow).count()) {
        table = std::make_unique<Table>();
    }
    calls = 0;
    since = now;
    return table.get();
}

}  // namespace vhfhost
