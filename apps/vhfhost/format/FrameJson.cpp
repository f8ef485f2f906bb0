#include "apps/vhfhost/format/FrameJson.h"

// RapidJSON writes the strings that need escapes; it scans them sixteen characters at a
// time where SSE2 is there (every x86-64 processor).
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "apps/vhfhost/format/HexText.h"
#include "apps/vhfhost/format/NumberText.h"
#include "apps/vhfhost/format/ThreadCache.h"
#include "apps/vhfhost/format/TimeText.h"
#include "apps/vhfhost/format/Zone.h"

namespace vhfhost {
namespace {

// Room for any number text below.
constexpr std::size_t kNumberRoom = 48;
static_assert(kNumberRoom >= kDoubleTextRoom);

// The number's JSON text in `buf`; its length, or 0 for null. Integral values below 2^53
// are integers; other values have the shortest digits that read back as the same
// single-precision value (or double, for a value no float holds), laid out as the output
// has always laid out the double those digits read as.
std::size_t FormatNumber(double value, char* buf) {
    if (!std::isfinite(value)) {
        return 0;
    }
    const bool integral = std::trunc(value) == value;
    if (integral && std::fabs(value) < 9.0e15) {
        return static_cast<std::size_t>(
            std::to_chars(buf, buf + kNumberRoom, static_cast<long long>(value)).ptr - buf);
    }
    const float single = static_cast<float>(value);
    char text[kNumberRoom];
    if (!integral && static_cast<double>(single) == value) {
        // A fraction a float holds: its shortest digits are also the shortest of the double
        // they read as (two decimals of at most nine digits lie further apart than a
        // double's step), so they are laid out as they come. Where they come in fixed
        // notation they are laid out already: it is chosen only where it is no longer
        // than the exponent form, which is within the range shown fixed.
        char* const end = std::to_chars(buf, buf + kNumberRoom, single).ptr;
        const auto n = static_cast<std::size_t>(end - buf);
        if (std::memchr(buf, 'e', n) == nullptr) {
            return n;
        }
        std::memcpy(text, buf, n);
        return WriteShortestText(buf, text, text + n);
    }
    const bool isSingle = static_cast<double>(single) == value;
    char* const end = isSingle ? std::to_chars(text, text + sizeof text, single).ptr
                               : std::to_chars(text, text + sizeof text, value).ptr;
    const std::string_view digits(text, static_cast<std::size_t>(end - text));
    const bool whole = digits.find_first_of(".e") == std::string_view::npos;
    if (whole && std::fabs(value) < 9.2e18) {
        // A whole number written out in full: an integer (beyond 64 bits, a double).
        std::memcpy(buf, digits.data(), digits.size());
        return digits.size();
    }
    double shown = value;
    if (isSingle) {
        std::from_chars(text, end, shown);
    }
    return WriteDoubleText(buf, shown);
}

// The same, remembered per thread for the values seen last: a channel's values repeat. The
// table is small (every busy channel's thread keeps one) and holds short texts only, which
// most values have.
constexpr std::size_t kNumberSlots = 64;
std::size_t NumberText(double value, char* buf) {
    struct CachedNumber {
        std::uint64_t bits = 0;
        std::uint8_t length = 0;  // 0: a free slot
        char text[15];
    };
    static_assert(sizeof(CachedNumber) == 24);
    auto* const cache = ThreadCache<std::array<CachedNumber, kNumberSlots>>();
    if (cache == nullptr) {
        return FormatNumber(value, buf);
    }
    const auto bits = std::bit_cast<std::uint64_t>(value);
    CachedNumber& entry = (*cache)[(bits ^ (bits >> 29) ^ (bits >> 41)) % kNumberSlots];
    if (entry.length != 0 && entry.bits == bits) {
        std::memcpy(buf, entry.text, entry.length);
        return entry.length;
    }
    const std::size_t n = FormatNumber(value, buf);
    if (n != 0 && n <= sizeof entry.text) {
        entry.bits = bits;
        entry.length = static_cast<std::uint8_t>(n);
        std::memcpy(entry.text, buf, n);
    }
    return n;
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// RapidJSON's writer and its buffer for each thread that formats, kept so that their
// storage is reused: it writes the strings that need escapes.
struct Scratch {
    rapidjson::StringBuffer buffer;
    JsonWriter writer{buffer};
};

Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// The line is laid out as RapidJSON's writer lays it out, written straight into the
// output: its fixed text in one append each, and a string that needs no escape as it is.
// The writer's own calls cost more than the rest of a line together.
bool NeedsEscape(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == '"' || b == '\\';
    });
}

void String(std::string& out, std::string_view text) {
    if (!NeedsEscape(text)) {
        out += '"';
        out.append(text);
        out += '"';
        return;
    }
    Scratch& s = ThreadScratch();
    s.buffer.Clear();
    s.writer.Reset(s.buffer);
    s.writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    out.append(s.buffer.GetString(), s.buffer.GetSize());
}

void Int(std::string& out, int value) {
    char buf[16];
    out.append(buf,
               static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
}

void Number(std::string& out, double value) {
    char buf[kNumberRoom];
    const std::size_t n = NumberText(value, buf);
    out.append(n == 0 ? std::string_view("null") : std::string_view(buf, n));
}

void LocalTime(std::string& out, std::time_t t, const Zone* zone) {
    char buf[kTimeTextRoom];
    const std::size_t n = WriteZonedTime(buf, t, zone);
    out += '"';
    out.append(buf, n);
    out += '"';
}

// A member that is there only when its value is: `head` is its comma and key.
void OptionalInt(std::string& out, std::string_view head, const std::optional<int>& value) {
    if (value) {
        out.append(head);
        Int(out, *value);
    }
}

void OptionalTime(std::string& out, std::string_view head, const std::optional<std::time_t>& value,
                  const Zone* zone) {
    if (value) {
        out.append(head);
        LocalTime(out, *value, zone);
    }
}

void HexString(std::string& out, const std::vector<std::uint8_t>& bytes) {
    out += '"';
    AppendHex(out, bytes);
    out += '"';
}

// The elements of an array, separated by commas.
template <typename Range, typename Each>
void Elements(std::string& out, const Range& range, Each each) {
    bool first = true;
    for (const auto& element : range) {
        if (!first) {
            out += ',';
        }
        first = false;
        each(out, element);
    }
}

void OptionalString(std::string& out, std::string_view head, const std::string& value) {
    if (!value.empty()) {
        out.append(head);
        String(out, value);
    }
}

void Item(std::string& out, const hostproto::DecodedItem& item, const Zone* zone,
          const PointLabel* point, bool epochTimes) {
    out.append("{\"id\":");
    String(out, item.id);
    OptionalInt(out, ",\"kind\":", item.kind);
    if (item.longItem) {
        out.append(",\"long\":true");
    }
    if (item.time && epochTimes) {
        char buf[24];
        out.append(",\"time\":");
        out.append(
            buf, static_cast<std::size_t>(
                     std::to_chars(buf, buf + sizeof buf, static_cast<long long>(*item.time)).ptr -
                     buf));
    } else {
        OptionalTime(out, ",\"time\":", item.time, zone);
    }
    out.append(",\"values\":[");
    Elements(out, item.values, Number);
    out += ']';
    if (!item.raw.empty()) {
        out.append(",\"raw\":[");
        Elements(out, item.raw, [](std::string& to, const std::string& raw) { String(to, raw); });
        out += ']';
    }
    if (point != nullptr) {
        out.append(",\"point\":");
        String(out, point->name);
        OptionalString(out, ",\"unit\":", point->unit);
        out.append(",\"value\":");
        Number(out, point->value);
    }
    out += '}';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    String(out, text);
}

void AppendJsonNumber(std::string& out, double value) {
    Number(out, value);
}

void AppendFrameJson(std::string& out, const FrameRecord& record) {
    AppendFrameJson(out, record.frame, record.receivedMs,
                    record.labelled ? &record.labels : nullptr);
}

void AppendItemsArray(std::string& out, const hostproto::DecodedFrame& frame,
                      const FrameLabels* labels, bool epochTimes) {
    const Zone* zone = labels != nullptr ? labels->zone : nullptr;
    out += '[';
    for (std::size_t i = 0; i < frame.items.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        Item(out, frame.items[i], zone, labels != nullptr ? labels->PointOf(i) : nullptr,
             epochTimes);
    }
    out += ']';
}

void AppendFrameJson(std::string& out, const hostproto::DecodedFrame& frame,
                     std::int64_t receivedMs, const FrameLabels* labels) {
    const Zone* zone = labels != nullptr ? labels->zone : nullptr;
    out.append("{\"channel\":");
    Int(out, frame.channel);
    out.append(",\"protocol\":");
    String(out, frame.protocol);
    out.append(",\"station\":");
    String(out, frame.station);
    out.append(",\"kind\":");
    String(out, frame.kind);
    OptionalInt(out, ",\"function\":", frame.function);
    OptionalTime(out, ",\"timestamp\":", frame.timestamp, zone);
    OptionalInt(out, ",\"sequence\":", frame.sequence);
    out.append(",\"received\":\"");
    AppendUtcTimeMs(out, receivedMs);
    out.append("\",\"items\":");
    AppendItemsArray(out, frame, labels);
    out.append(",\"hex\":");
    HexString(out, frame.bytes);
    if (labels != nullptr) {
        OptionalString(out, ",\"channel_name\":", labels->channelName);
        OptionalString(out, ",\"station_name\":", labels->stationName);
    }
    out += '}';
}

}  // namespace vhfhost
