#pragma once
// A table a thread keeps for itself, made on the thread's first use of it. Held by
// pointer, not in the thread's static storage: that storage is laid out and cleared for
// every thread at its start, so a table kept there would cost each of thousands of
// channel threads its size even when the thread never formats.

#include <memory>

namespace vhfhost {

template <class Table>
Table& ThreadCache() {
    thread_local std::unique_ptr<Table> table;
    if (!table) {
        table = std::make_unique<Table>();
    }
    return *table;
}

}  // namespace vhfhost
