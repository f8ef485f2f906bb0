/*
 * Converts between local calendar fields and time_t, taking the current time from CClock so that a
 * set clock shows here too.
 */
#include "platform/Time.h"

#include <cstdio>

#include "platform/Clock.h"

namespace platform {

std::time_t MakeLocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    // tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // Negative lets mktime work out whether daylight saving applies on that date.
    fields.tm_isdst = -1;
    return std::mktime(&fields);
}

}  // namespace platform

CTime::CTime(int year, int month, int day, int hour, int minute, int second)
    : m_time(platform::MakeLocalTime(year, month, day, hour, minute, second)) {}

CTime CTime::GetCurrentTime() {
    return CTime(platform::CClock::Now());
}

std::tm CTime::GetLocalTm() const {
    std::tm fields{};
    localtime_r(&m_time, &fields);
    return fields;
}

std::string CTime::Format() const {
    std::tm t = GetLocalTm();
    // Six ints of at most 11 characters, five separators and the terminator need 72 bytes.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}
