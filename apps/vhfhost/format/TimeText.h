#pragma once
// Times as the output writes them. The zone's offset is looked up once per quarter hour
// of UTC, in a table the whole process shares without a lock, and the calendar is computed
// from it, so formatting takes no process-wide lock (glibc's local-time conversion takes
// one on every call).

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vhfhost {

// Local wall-clock time in ISO 8601 without a zone: "2009-07-17T00:00:00".
void AppendLocalTime(std::string& out, std::time_t t);
std::string FormatLocalTime(std::time_t t);
// The same with the zone's UTC offset, RFC 3339: "2009-07-17T00:00:00+08:00".
void AppendLocalTimeWithOffset(std::string& out, std::time_t t);
std::string FormatLocalTimeWithOffset(std::time_t t);
// The same written to `to`, which has room for kTimeTextRoom characters; its length.
inline constexpr std::size_t kTimeTextRoom = 48;
std::size_t WriteLocalTimeWithOffset(char* to, std::time_t t);
// The same for a zone `offset` seconds east of UTC.
std::size_t WriteTimeWithOffset(char* to, std::time_t t, long offset);
// UTC with milliseconds, RFC 3339: "2026-12-25T07:40:00.123Z".
void AppendUtcTimeMs(std::string& out, std::int64_t msSinceEpoch);

// RFC 3339 ("2026-12-25T07:00:00Z", "2026-12-25T15:00:00.250+08:00") to UTC ms.
std::optional<std::int64_t> ParseRfc3339(std::string_view text);

// Forgets the offsets looked up so far, on every thread: call after the zone was changed
// (TZ set and tzset called), which a program does not do once it runs.
void ForgetZoneOffsets();

}  // namespace vhfhost
