#pragma once
// The one process-wide source of "the current local date-time".
// Real time by default; tests set and step it; a program may run it fast.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace platform {

class CClock {
public:
    // Follows the system clock (the default).
    static void UseSystemTime();
    // Holds the clock at t until it is set or stepped again.
    static void Set(std::time_t t);
    // Moves the clock by the given seconds; in fast mode moves its base.
    static void Step(std::int64_t seconds);
    // Starts at `start` and advances `factor` clock seconds per real second.
    static void RunFast(std::time_t start, double factor);

    static std::time_t Now();
    // The same clock in milliseconds since the epoch.
    static std::int64_t NowMs();
    // Real time until Now() first reads `t` or later (zero when it already does); none
    // while the clock is held, since it then moves only when set or stepped.
    static std::optional<std::chrono::nanoseconds> RealTimeUntil(std::time_t t);
};

}  // namespace platform
