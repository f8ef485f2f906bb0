#include "apps/vhfhost/FrameJson.h"

// RapidJSON scans strings for characters to escape sixteen at a time where SSE2 is there
// (every x86-64 processor).
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "apps/vhfhost/TimeText.h"

namespace vhfhost {
namespace {

// Room for any number text below.
constexpr std::size_t kNumberRoom = 48;

// The number's JSON text in `buf`; its length, or 0 for null. Integral values below 2^53
// are integers; other values have the shortest digits that read back as the same
// single-precision value (or double, for a value no float holds), laid out as
// nlohmann::json lays out the double those digits read as, which is what the output has
// always printed.
std::size_t FormatNumber(double value, char* buf) {
    if (!std::isfinite(value)) {
        return 0;
    }
    if (std::trunc(value) == value && std::fabs(value) < 9.0e15) {
        return static_cast<std::size_t>(
            std::to_chars(buf, buf + kNumberRoom, static_cast<long long>(value)).ptr - buf);
    }
    const float single = static_cast<float>(value);
    const bool isSingle = static_cast<double>(single) == value;
    char text[kNumberRoom];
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
    return static_cast<std::size_t>(nlohmann::detail::to_chars(buf, buf + kNumberRoom, shown) -
                                    buf);
}

// The same, remembered per thread for the values seen last: a channel's values repeat.
std::size_t NumberText(double value, char* buf) {
    struct Entry {
        std::uint64_t bits = 0;
        std::uint8_t length = 0;
        bool used = false;
        char text[kNumberRoom - 2];
    };
    thread_local std::array<Entry, 512> cache;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    Entry& entry = cache[(bits ^ (bits >> 29) ^ (bits >> 41)) % cache.size()];
    if (!entry.used || entry.bits != bits) {
        const std::size_t n = FormatNumber(value, buf);
        if (n > sizeof entry.text) {
            return n;
        }
        entry.bits = bits;
        entry.used = true;
        entry.length = static_cast<std::uint8_t>(n);
        std::memcpy(entry.text, buf, n);
        return n;
    }
    std::memcpy(buf, entry.text, entry.length);
    return entry.length;
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// A writer and its buffer for each thread that formats, kept so that their storage is
// reused from frame to frame.
struct Scratch {
    rapidjson::StringBuffer buffer;
    JsonWriter writer{buffer};
    std::string text;  // hex and times
};

Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

void Key(JsonWriter& w, std::string_view key) {
    w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}

void String(JsonWriter& w, std::string_view text) {
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void Number(JsonWriter& w, double value) {
    char buf[kNumberRoom];
    const std::size_t n = NumberText(value, buf);
    if (n == 0) {
        w.Null();
    } else {
        w.RawValue(buf, n, rapidjson::kNumberType);
    }
}

// Opens a string value and gives `room` characters right after its opening quote, for
// text that needs no escapes (digits, times) to be written in place; CloseString ends it.
char* OpenString(Scratch& s, std::size_t room) {
    s.writer.RawValue("\"", 1, rapidjson::kStringType);
    return s.buffer.Push(room);
}

void CloseString(Scratch& s, std::size_t room, std::size_t used) {
    s.buffer.Pop(room - used);
    s.buffer.Put('"');
}

void LocalTime(Scratch& s, std::time_t t) {
    char* to = OpenString(s, kTimeTextRoom);
    CloseString(s, kTimeTextRoom, WriteLocalTimeWithOffset(to, t));
}

void HexString(Scratch& s, const std::vector<std::uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::size_t n = bytes.size() * 2;
    char* to = OpenString(s, n);
    for (std::uint8_t b : bytes) {
        *to++ = kHex[b >> 4];
        *to++ = kHex[b & 0x0F];
    }
    CloseString(s, n, n);
}

}  // namespace

void AppendJsonNumber(std::string& out, double value) {
    char buf[kNumberRoom];
    const std::size_t n = NumberText(value, buf);
    out.append(n == 0 ? std::string_view("null") : std::string_view(buf, n));
}

void AppendFrameJson(std::string& out, const FrameRecord& record) {
    AppendFrameJson(out, record.frame, record.receivedMs);
}

void AppendFrameJson(std::string& out, const hostproto::DecodedFrame& frame,
                     std::int64_t receivedMs) {
    Scratch& s = ThreadScratch();
    s.buffer.Clear();
    s.writer.Reset(s.buffer);
    JsonWriter& w = s.writer;
    w.StartObject();
    Key(w, "channel");
    w.Int(frame.channel);
    Key(w, "protocol");
    String(w, frame.protocol);
    Key(w, "station");
    String(w, frame.station);
    Key(w, "kind");
    String(w, frame.kind);
    if (frame.function) {
        Key(w, "function");
        w.Int(*frame.function);
    }
    if (frame.timestamp) {
        Key(w, "timestamp");
        LocalTime(s, *frame.timestamp);
    }
    if (frame.sequence) {
        Key(w, "sequence");
        w.Int(*frame.sequence);
    }
    Key(w, "received");
    s.text.clear();
    AppendUtcTimeMs(s.text, receivedMs);
    String(w, s.text);
    Key(w, "items");
    w.StartArray();
    for (const hostproto::DecodedItem& item : frame.items) {
        w.StartObject();
        Key(w, "id");
        String(w, item.id);
        if (item.kind) {
            Key(w, "kind");
            w.Int(*item.kind);
        }
        if (item.longItem) {
            Key(w, "long");
            w.Bool(true);
        }
        if (item.time) {
            Key(w, "time");
            LocalTime(s, *item.time);
        }
        Key(w, "values");
        w.StartArray();
        for (double v : item.values) {
            Number(w, v);
        }
        w.EndArray();
        if (!item.raw.empty()) {
            Key(w, "raw");
            w.StartArray();
            for (const std::string& raw : item.raw) {
                String(w, raw);
            }
            w.EndArray();
        }
        w.EndObject();
    }
    w.EndArray();
    Key(w, "hex");
    HexString(s, frame.bytes);
    w.EndObject();
    out.append(s.buffer.GetString(), s.buffer.GetSize());
}

}  // namespace vhfhost
