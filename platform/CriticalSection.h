#pragma once
// Recursive lock: the thread that holds it may take it again.
// Meets the standard Lockable requirements, so std::scoped_lock works on it.

#include <mutex>

#include "platform/Types.h"

class CCriticalSection {
public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

    BOOL Lock() {
        lock();
        return TRUE;
    }
    BOOL Unlock() {
        unlock();
        return TRUE;
    }

private:
    std::recursive_mutex m_mutex;
};
