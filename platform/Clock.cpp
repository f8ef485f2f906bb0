#include "platform/Clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

namespace platform {
namespace {

enum class Mode { System, Fixed, Fast };

// Now() is read once per visited command, so the common modes are read without a lock:
// the mode and the fixed time are atomics, stored after what they stand for. The lock
// orders the changes and guards the fast clock's fields.
struct ClockState {
    std::mutex mutex;
    std::atomic<Mode> mode{Mode::System};
    std::atomic<std::time_t> fixed{0};
    std::time_t base = 0;  // Fast: the time at `started`
    std::chrono::steady_clock::time_point started;
    double factor = 1.0;
};

// Constant-initialised: ready before any static constructor runs, and read without the
// guard a function-local static would need.
constinit ClockState g_state;

ClockState& State() {
    return g_state;
}

// The kernel's coarse clock: its second turns up to one tick after the precise clock's,
// and a read costs a few nanoseconds instead of tens. Seconds are all this clock gives.
std::time_t SystemNow() {
    return std::time(nullptr);
}

std::time_t FastNow(const ClockState& s) {
    double real =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
    return s.base + static_cast<std::time_t>(std::floor(real * s.factor));
}

// How late the coarse clock's second can turn after the precise clock's.
std::chrono::nanoseconds CoarseLag() {
    static const std::chrono::nanoseconds lag = [] {
        timespec res{};
        if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) {
            return std::chrono::nanoseconds(std::chrono::milliseconds(10));
        }
        return std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
    }();
    return lag;
}

}  // namespace

void CClock::UseSystemTime() {
    ClockState& s = State();
    std::scoped_lock lock(s.mutex);
    s.mode.store(Mode::System, std::memory_order_release);
}

void CClock::Set(std::time_t t) {
    ClockState& s = State();
    std::scoped_lock lock(s.mutex);
    s.fixed.store(t, std::memory_order_relaxed);
    s.mode.store(Mode::Fixed, std::memory_order_release);
}

void CClock::Step(std::int64_t seconds) {
    ClockState& s = State();
    std::scoped_lock lock(s.mutex);
    switch (s.mode.load(std::memory_order_relaxed)) {
        case Mode::System:
            s.fixed.store(SystemNow() + static_cast<std::time_t>(seconds),
                          std::memory_order_relaxed);
            s.mode.store(Mode::Fixed, std::memory_order_release);
            break;
        case Mode::Fixed:
            s.fixed.fetch_add(static_cast<std::time_t>(seconds), std::memory_order_release);
            break;
        case Mode::Fast:
            s.base += static_cast<std::time_t>(seconds);
            break;
    }
}

void CClock::RunFast(std::time_t start, double factor) {
    ClockState& s = State();
    std::scoped_lock lock(s.mutex);
    s.base = start;
    s.factor = factor;
    s.started = std::chrono::steady_clock::now();
    s.mode.store(Mode::Fast, std::memory_order_release);
}

std::time_t CClock::Now() {
    ClockState& s = State();
    switch (s.mode.load(std::memory_order_acquire)) {
        case Mode::Fixed:
            return s.fixed.load(std::memory_order_acquire);
        case Mode::Fast: {
            std::scoped_lock lock(s.mutex);
            return FastNow(s);
        }
        case Mode::System:
            break;
    }
    return SystemNow();
}

std::int64_t CClock::NowMs() {
    ClockState& s = State();
    switch (s.mode.load(std::memory_order_acquire)) {
        case Mode::Fixed:
            return static_cast<std::int64_t>(s.fixed.load(std::memory_order_acquire)) * 1000;
        case Mode::Fast: {
            std::scoped_lock lock(s.mutex);
            const double real =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
            return static_cast<std::int64_t>(s.base) * 1000 +
                   static_cast<std::int64_t>(std::floor(real * s.factor * 1000.0));
        }
        case Mode::System:
            break;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::chrono::nanoseconds> CClock::RealTimeUntil(std::time_t t) {
    using std::chrono::nanoseconds;
    ClockState& s = State();
    switch (s.mode.load(std::memory_order_acquire)) {
        case Mode::Fixed:
            return std::nullopt;
        case Mode::Fast: {
            std::scoped_lock lock(s.mutex);
            if (FastNow(s) >= t) {
                return nanoseconds(0);
            }
            const double real = static_cast<double>(t - s.base) / s.factor;
            const auto at = s.started + std::chrono::duration_cast<nanoseconds>(
                                            std::chrono::duration<double>(real));
            // A little past the turn, so that the floor in FastNow has reached it.
            return std::max(at - std::chrono::steady_clock::now(), nanoseconds(0)) +
                   std::chrono::microseconds(100);
        }
        case Mode::System:
            break;
    }
    if (SystemNow() >= t) {
        return nanoseconds(0);
    }
    const auto at = std::chrono::system_clock::from_time_t(t);
    return std::max(std::chrono::duration_cast<nanoseconds>(at - std::chrono::system_clock::now()),
                    nanoseconds(0)) +
           CoarseLag();
}

}  // namespace platform
