#include "platform/Clock.h"

#include <chrono>
#include <cmath>
#include <mutex>

namespace platform {
namespace {

enum class Mode { System, Fixed, Fast };

struct ClockState {
    std::mutex mutex;
    Mode mode = Mode::System;
    std::time_t base = 0;  // Fixed: the time; Fast: the time at `started`
    std::chrono::steady_clock::time_point started;
    double factor = 1.0;
};

ClockState& State() {
    static ClockState state;
    return state;
}

std::time_t FastNow(const ClockState& s) {
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
    return s.base + static_cast<std::time_t>(std::floor(real * s.factor));
}

}  // namespace

void CClock::UseSystemTime() {
    ClockState& s = State();
    std::scoped_lock lock(s.mutex);
    s.mode = Mode::System;
}

void CClock::Set(std::time_t t) {
    ClockState& s = State();
    std::scoped_lock lock(s.mutex);
    s.mode = Mode::Fixed;
    s.base = t;
}

void CClock::Step(std::int64_t seconds) {
    ClockState& s = State();
    std::scoped_lock lock(s.mutex);
    if (s.mode == Mode::System) {
        s.mode = Mode::Fixed;
        s.base = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    }
    s.base += static_cast<std::time_t>(seconds);
}

void CClock::RunFast(std::time_t start, double factor) {
    ClockState& s = State();
    std::scoped_lock lock(s.mutex);
    s.mode = Mode::Fast;
    s.base = start;
    s.factor = factor;
    s.started = std::chrono::steady_clock::now();
}

std::time_t CClock::Now() {
    ClockState& s = State();
    std::scoped_lock lock(s.mutex);
    switch (s.mode) {
        case Mode::Fixed:
            return s.base;
        case Mode::Fast:
            return FastNow(s);
        case Mode::System:
            break;
    }
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

}  // namespace platform
