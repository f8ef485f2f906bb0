#include "apps/vhfhost/format/TimeText.h"

#include "apps/vhfhost/format/ThreadCache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vhfhost {
namespace {

// Zone changes fall on quarter hours of UTC in every zone of the time-zone database
// since standard time began; a quarter whose two ends disagree is never cached.
constexpr std::int64_t kQuarter = 900;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

std::optional<long> OffsetAt(std::time_t t) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        return std::nullopt;
    }
    return tm.tm_gmtoff;
}

std::atomic<unsigned> g_zoneGeneration{0};

// The offsets of the quarters seen last, one table for the whole process: what one thread
// looked up serves every other, and no thread keeps a table of its own. An entry is one
// word, read and written whole without a lock: a valid bit, the generation (its low 19
// bits), the offset (20 bits, signed) and the quarter's bits above the slot's (24 bits,
// signed; a quarter beyond them is not kept).
constexpr std::size_t kOffsetSlots = 256;
constexpr int kSlotBits = 8;
static_assert(std::size_t{1} << kSlotBits == kOffsetSlots);
constexpr std::int64_t kQuarterHighLimit = std::int64_t{1} << 23;
constexpr long kOffsetLimit = 1L << 19;
std::array<std::atomic<std::uint64_t>, kOffsetSlots> g_offsets{};

std::uint64_t OffsetEntry(std::int64_t quarterHigh, unsigned generation, long offset) {
    return (std::uint64_t{1} << 63) | (std::uint64_t{generation & 0x7FFFFU} << 44) |
           ((static_cast<std::uint64_t>(offset) & 0xFFFFFU) << 24) |
           (static_cast<std::uint64_t>(quarterHigh) & 0xFFFFFFU);
}

long EntryOffset(std::uint64_t entry) {
    const auto field = static_cast<long>((entry >> 24) & 0xFFFFFU);
    return field >= kOffsetLimit ? field - 2 * kOffsetLimit : field;
}

// The zone's UTC offset at t, in seconds.
std::optional<long> ZoneOffset(std::time_t t) {
    const std::int64_t quarter = FloorDiv(t, kQuarter);
    const std::int64_t quarterHigh = quarter >> kSlotBits;
    const bool keep = -kQuarterHighLimit <= quarterHigh && quarterHigh < kQuarterHighLimit;
    const unsigned generation = g_zoneGeneration.load(std::memory_order_relaxed);
    std::atomic<std::uint64_t>& slot =
        g_offsets[static_cast<std::size_t>(static_cast<std::uint64_t>(quarter) % kOffsetSlots)];
    if (keep) {
        const std::uint64_t entry = slot.load(std::memory_order_relaxed);
        if (entry == OffsetEntry(quarterHigh, generation, EntryOffset(entry))) {
            return EntryOffset(entry);
        }
    }
    const std::optional<long> first = OffsetAt(static_cast<std::time_t>(quarter * kQuarter));
    const std::optional<long> last =
        OffsetAt(static_cast<std::time_t>(quarter * kQuarter + kQuarter - 1));
    if (!first || !last || *first != *last) {
        return OffsetAt(t);
    }
    if (keep && -kOffsetLimit <= *first && *first < kOffsetLimit) {
        slot.store(OffsetEntry(quarterHigh, generation, *first), std::memory_order_relaxed);
    }
    return *first;
}

// Year, month (1..12) and day of a count of days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = FloorDiv(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

void Two(char* at, unsigned v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
}

// "YYYY-MM-DDTHH:MM:SS" (19 characters) of the wall-clock time `local` (seconds since the
// epoch as if the zone were UTC); false for years the four digits cannot hold.
constexpr std::size_t kCalendarSize = 19;

bool WriteCalendar(char* text, std::int64_t local) {
    const std::int64_t days = FloorDiv(local, 86400);
    const auto secs = static_cast<unsigned>(local - days * 86400);
    // The times of one frame mostly fall on one day: its date is kept, per thread.
    struct Day {
        std::int64_t days = INT64_MIN;
        char date[11] = {};
    };
    thread_local Day last;
    if (last.days != days) {
        std::int64_t y = 0;
        unsigned m = 0;
        unsigned d = 0;
        CivilFromDays(days, y, m, d);
        if (y < 1000 || y > 9999) {
            return false;
        }
        const auto year = static_cast<unsigned>(y);
        Two(last.date, year / 100);
        Two(last.date + 2, year % 100);
        last.date[4] = '-';
        Two(last.date + 5, m);
        last.date[7] = '-';
        Two(last.date + 8, d);
        last.date[10] = 'T';
        last.days = days;
    }
    std::memcpy(text, last.date, sizeof last.date);
    Two(text + 11, secs / 3600);
    text[13] = ':';
    Two(text + 14, secs / 60 % 60);
    text[16] = ':';
    Two(text + 17, secs % 60);
    return true;
}

bool AppendCalendar(std::string& out, std::int64_t local) {
    char text[kCalendarSize];
    if (!WriteCalendar(text, local)) {
        return false;
    }
    out.append(text, sizeof text);
    return true;
}

// What strftime makes of it: the path for times the fast one does not cover.
void AppendLocalTimeSlowly(std::string& out, std::time_t t) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        out += std::to_string(t);
        return;
    }
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    out.append(buffer, n);
}

}  // namespace

void AppendLocalTime(std::string& out, std::time_t t) {
    const std::optional<long> offset = ZoneOffset(t);
    if (!offset || !AppendCalendar(out, static_cast<std::int64_t>(t) + *offset)) {
        AppendLocalTimeSlowly(out, t);
    }
}

std::size_t WriteTimeWithOffset(char* to, std::time_t t, long offset) {
    if (offset % 60 != 0) {
        offset = 0;  // a local mean time of seconds: the same instant, in UTC
    }
    if (!WriteCalendar(to, static_cast<std::int64_t>(t) + offset)) {
        const std::string digits = std::to_string(t);
        return digits.copy(to, std::min(digits.size(), kTimeTextRoom));
    }
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char* zone = to + kCalendarSize;
    zone[0] = offset < 0 ? '-' : '+';
    Two(zone + 1, static_cast<unsigned>(minutes / 60 % 100));
    zone[3] = ':';
    Two(zone + 4, static_cast<unsigned>(minutes % 60));
    return kCalendarSize + 6;
}

namespace {

std::size_t WriteLocalTimeWithOffsetNow(char* to, std::time_t t) {
    const std::optional<long> offset = ZoneOffset(t);
    const std::size_t n = offset ? WriteTimeWithOffset(to, t, *offset) : 0;
    if (n != kCalendarSize + 6) {
        std::string slow;
        AppendLocalTimeSlowly(slow, t);
        return slow.copy(to, std::min(slow.size(), kTimeTextRoom));
    }
    return n;
}

}  // namespace

std::size_t WriteLocalTimeWithOffset(char* to, std::time_t t) {
    // The times of a channel's frames repeat (a history's records, a station's reports):
    // the texts of the last few are remembered per thread, in a table kept small as every
    // busy channel's thread has one.
    constexpr std::size_t kTextSize = kCalendarSize + 6;
    struct CachedText {
        std::int64_t t = INT64_MIN;
        unsigned generation = 0;
        char text[kTextSize] = {};
    };
    constexpr int kTimeSlotBits = 6;
    auto* const cache = ThreadCache<std::array<CachedText, std::size_t{1} << kTimeSlotBits>>();
    if (cache == nullptr) {
        return WriteLocalTimeWithOffsetNow(to, t);
    }
    const auto key = static_cast<std::uint64_t>(t);
    const unsigned generation = g_zoneGeneration.load(std::memory_order_relaxed);
    CachedText& entry = (*cache)[(key * 0x9E3779B97F4A7C15ULL) >> (64 - kTimeSlotBits)];
    if (entry.t == static_cast<std::int64_t>(t) && entry.generation == generation) {
        std::memcpy(to, entry.text, kTextSize);
        return kTextSize;
    }
    const std::size_t n = WriteLocalTimeWithOffsetNow(to, t);
    if (n == kTextSize) {
        entry.t = static_cast<std::int64_t>(t);
        entry.generation = generation;
        std::memcpy(entry.text, to, kTextSize);
    }
    return n;
}

void AppendLocalTimeWithOffset(std::string& out, std::time_t t) {
    char text[kTimeTextRoom];
    out.append(text, WriteLocalTimeWithOffset(text, t));
}

void AppendUtcTimeMs(std::string& out, std::int64_t msSinceEpoch) {
    const std::int64_t seconds = FloorDiv(msSinceEpoch, 1000);
    const auto ms = static_cast<unsigned>(msSinceEpoch - seconds * 1000);
    if (!AppendCalendar(out, seconds)) {
        out += std::to_string(msSinceEpoch);
        return;
    }
    char tail[5] = {'.', static_cast<char>('0' + ms / 100), 0, 0, 'Z'};
    Two(tail + 2, ms % 100);
    out.append(tail, sizeof tail);
}

void ForgetZoneOffsets() {
    g_zoneGeneration.fetch_add(1, std::memory_order_relaxed);
}

std::string FormatLocalTimeWithOffset(std::time_t t) {
    std::string text;
    AppendLocalTimeWithOffset(text, t);
    return text;
}

std::string FormatLocalTime(std::time_t t) {
    std::string text;
    AppendLocalTime(text, t);
    return text;
}

namespace {

// Reads RFC 3339 text left to right; every step false when the text does not fit.
class TimeReader {
public:
    explicit TimeReader(std::string_view text) : m_t(text) {}

    bool Digits(std::size_t n, int& out) {
        if (m_at + n > m_t.size()) {
            return false;
        }
        out = 0;
        for (std::size_t i = m_at; i < m_at + n; ++i) {
            if (m_t[i] < '0' || m_t[i] > '9') {
                return false;
            }
            out = out * 10 + (m_t[i] - '0');
        }
        m_at += n;
        return true;
    }
    bool Char(std::string_view anyOf) {
        if (m_at < m_t.size() && anyOf.find(m_t[m_at]) != std::string_view::npos) {
            ++m_at;
            return true;
        }
        return false;
    }
    // ".fff…" to milliseconds (digits past the third are cut); none is 0.
    bool Fraction(int& ms) {
        ms = 0;
        if (!Char(".")) {
            return true;
        }
        std::size_t n = 0;
        for (; m_at < m_t.size() && m_t[m_at] >= '0' && m_t[m_at] <= '9'; ++m_at, ++n) {
            if (n < 3) {
                ms = ms * 10 + (m_t[m_at] - '0');
            }
        }
        for (std::size_t k = n; k < 3; ++k) {
            ms *= 10;
        }
        return n > 0;
    }
    // "Z", "+HH:MM" or "-HH:MM", in minutes east of UTC.
    bool Offset(int& minutes) {
        minutes = 0;
        if (Char("Zz")) {
            return true;
        }
        const bool east = m_at < m_t.size() && m_t[m_at] == '+';
        int h = 0;
        int m = 0;
        if (!Char("+-") || !Digits(2, h) || !Char(":") || !Digits(2, m) || h > 23 || m > 59) {
            return false;
        }
        minutes = (east ? 1 : -1) * (h * 60 + m);
        return true;
    }
    bool AtEnd() const { return m_at == m_t.size(); }

private:
    std::string_view m_t;
    std::size_t m_at = 0;
};

}  // namespace

std::optional<std::int64_t> ParseRfc3339(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    TimeReader r(text);
    int y, mo, d, h, mi, s, ms, offset;
    if (!r.Digits(4, y) || !r.Char("-") || !r.Digits(2, mo) || !r.Char("-") || !r.Digits(2, d) ||
        !r.Char("Tt ") || !r.Digits(2, h) || !r.Char(":") || !r.Digits(2, mi) || !r.Char(":") ||
        !r.Digits(2, s) || !r.Fraction(ms) || !r.Offset(offset) || !r.AtEnd()) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    if (!date.ok() || h > 23 || mi > 59 || s > 60) {
        return std::nullopt;
    }
    const auto when =
        sys_days(date) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms) - minutes(offset);
    return duration_cast<milliseconds>(when.time_since_epoch()).count();
}

}  // namespace vhfhost
