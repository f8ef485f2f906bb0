#pragma once
// Local date-time with second resolution, held as an instant (epoch seconds).
// Calendar fields come from the C library's local-time breakdown; building from
// calendar fields uses mktime with the daylight-saving flag -1.

#include <compare>
#include <cstdint>
#include <ctime>
#include <string>

class CTimeSpan {
public:
    constexpr CTimeSpan() = default;
    constexpr explicit CTimeSpan(std::int64_t seconds) : m_nSeconds(seconds) {}
    constexpr CTimeSpan(long days, int hours, int minutes, int seconds)
        : m_nSeconds(((static_cast<std::int64_t>(days) * 24 + hours) * 60 + minutes) * 60 +
                     seconds) {}

    constexpr std::int64_t GetTotalSeconds() const { return m_nSeconds; }
    constexpr auto operator<=>(const CTimeSpan&) const = default;

private:
    std::int64_t m_nSeconds = 0;
};

class CTime {
public:
    constexpr CTime() = default;  // epoch 0: the platform's default, valid value
    constexpr explicit CTime(std::time_t t) : m_time(t) {}
    // Local calendar fields (month 1..12); converted by mktime with tm_isdst = -1.
    CTime(int year, int month, int day, int hour, int minute, int second);

    // The current local date-time, from the process-wide platform clock.
    static CTime GetCurrentTime();

    constexpr std::time_t GetTime() const { return m_time; }
    std::tm GetLocalTm() const;
    int GetYear() const { return GetLocalTm().tm_year + 1900; }
    int GetMonth() const { return GetLocalTm().tm_mon + 1; }
    int GetDay() const { return GetLocalTm().tm_mday; }
    int GetHour() const { return GetLocalTm().tm_hour; }
    int GetMinute() const { return GetLocalTm().tm_min; }
    int GetSecond() const { return GetLocalTm().tm_sec; }

    // "YYYY-MM-DD HH:MM:SS" in local time.
    std::string Format() const;

    constexpr CTime operator+(CTimeSpan span) const {
        return CTime(m_time + span.GetTotalSeconds());
    }
    constexpr CTime operator-(CTimeSpan span) const {
        return CTime(m_time - span.GetTotalSeconds());
    }
    constexpr CTimeSpan operator-(CTime other) const { return CTimeSpan(m_time - other.m_time); }
    constexpr CTime& operator+=(CTimeSpan span) {
        m_time += span.GetTotalSeconds();
        return *this;
    }
    // The check reads the defaulted comparison's literal 0 as a null pointer.
    constexpr auto operator<=>(const CTime&) const = default;  // NOLINT(modernize-use-nullptr)

private:
    std::time_t m_time = 0;
};

namespace platform {
// Epoch seconds of local calendar fields (month 1..12), mktime with tm_isdst = -1.
std::time_t MakeLocalTime(int year, int month, int day, int hour, int minute, int second);
}  // namespace platform
