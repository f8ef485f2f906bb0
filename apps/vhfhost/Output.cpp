/*
 * Formats decoded frames and host messages as single lines and writes them to two streams, frames
 * to `out` and messages to `err`. The public methods end in Write, which holds the mutex while it
 * writes, so lines from different threads do not mix. A failed write to `out` is remembered with
 * its reason, and later lines for that stream are dropped, while `err` is still tried. The free
 * functions below hold the JSON and text layouts and keep no state.
 */
#include "apps/vhfhost/Output.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "apps/vhfhost/Encoding.h"
#include "apps/vhfhost/Service.h"
#include "vhf/Messages.h"

namespace vhfhost {
namespace {

// Shortest text that reads back as the same single-precision value, or as `value`.
std::string NumberText(double value) {
    char buffer[64];
    // Whole values are printed as integers so that 1000000 does not come out as "1e+06", the
    // shortest floating form. The limit keeps the cast well inside long long.
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15) {
        auto [end, ec] =
            std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
        return std::string(buffer, end);
    }
    // A reading that began as a float keeps its short form: the double 0.10000000149011612 equals
    // the float 0.1 and prints as "0.1". A value that no float matches is printed with the digits
    // a double needs.
    const float single = static_cast<float>(value);
    auto [end, ec] = static_cast<double>(single) == value
                         ? std::to_chars(buffer, buffer + sizeof buffer, single)
                         : std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

// An item with id "5", kind 2 and values 1.5 and 3 gives "5/2=1.5,3". Raw texts, when there are
// any, are shown in place of the values.
std::string ItemText(const hostproto::DecodedItem& item) {
    std::string text = item.id;
    if (item.kind) {
        text += "/" + std::to_string(*item.kind);
    }
    if (item.longItem) {
        text += "/long";
    }
    if (item.time) {
        text += "@" + FormatLocalTime(*item.time);
    }
    text += '=';
    if (!item.raw.empty()) {
        for (std::size_t i = 0; i < item.raw.size(); ++i) {
            text += (i ? "," : "") + item.raw[i];
        }
    } else {
        for (std::size_t i = 0; i < item.values.size(); ++i) {
            text += (i ? "," : "") + NumberText(item.values[i]);
        }
    }
    return text;
}

}  // namespace

// Whether `err` goes to the journal is settled once here. The null test comes first because fileno
// needs a real stream.
Output::Output(std::FILE* out, std::FILE* err, FrameFormat format, bool quiet)
    : m_out(out),
      m_err(err),
      m_format(format),
      m_quiet(quiet),
      m_journal(err != nullptr && IsJournalStream(fileno(err))) {}

// The quiet test comes before any formatting, and only frames that were really written are
// counted. Quiet affects frames alone: messages, notes and Line still go out.
void Output::Frame(const hostproto::DecodedFrame& frame) {
    if (m_quiet) {
        return;
    }
    if (Write(m_out,
              m_format == FrameFormat::Json ? FrameToJson(frame).dump() : FrameToText(frame))) {
        m_framesWritten.fetch_add(1, std::memory_order_relaxed);
    }
}

void Output::Message(int channel, int a, int b, int c, const std::string& gbk) {
    Priority priority = Priority::Info;
    // The failed-write test looks at the GBK bytes as they came, and wins over the port test. A
    // port line that ends in " open again" is good news and stays at Info.
    if (IsFailedWrite(gbk)) {
        priority = Priority::Error;
    } else if (a == 0 && c == 1 && !gbk.ends_with(" open again")) {
        priority = Priority::Warning;  // the host's port line: lost, or will not open
    }
    Write(m_err, MessageLine(channel, a, b, c, gbk), priority);
}

void Output::Note(std::string_view text, Priority priority) {
    Write(m_err, "vhfhost: " + std::string(text), priority);
}

void Output::Report(std::string_view text, Priority priority) {
    Write(m_err, std::string(text), priority);
}

void Output::Line(std::string_view text) {
    Write(m_out, std::string(text));
}

// Takes the lock and returns a copy, because Write may be setting the text on another thread.
// Empty while no write to `out` has failed.
std::string Output::BrokenReason() const {
    std::scoped_lock lock(m_mutex);
    return m_brokenReason;
}

bool Output::Write(std::FILE* file, std::string line, Priority priority) {
    if (file == m_err && m_journal) {
        // A leading "<n>" is how the systemd journal takes the priority of a line from a stream.
        line.insert(0, "<" + std::to_string(static_cast<int>(priority)) + ">");
    }
    line += '\n';
    std::scoped_lock lock(m_mutex);
    // Tested under the lock, so a thread that waited while another's write failed does not write
    // after it.
    if (file == m_out && Broken()) {
        return false;
    }
    // Cleared so that an old error is not reported as the cause; if the failure sets no errno, the
    // fixed text is used.
    errno = 0;
    // Flushing line by line lets a reader see a line at once and makes a full disk or closed pipe
    // show up on the line it hits.
    const bool ok =
        std::fwrite(line.data(), 1, line.size(), file) == line.size() && std::fflush(file) == 0;
    if (!ok && file == m_out) {
        // The reason is stored before the flag, so whoever sees the flag and asks BrokenReason
        // finds the text filled in.
        m_brokenReason = errno != 0 ? std::strerror(errno) : "write failed";
        m_broken.store(true, std::memory_order_release);
    }
    return ok;
}

// Two upper-case digits a byte with no separators: 0x0A, 0x1F gives "0A1F".
std::string Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text;
}

std::string FormatLocalTime(std::time_t t) {
    std::tm tm{};
    // If the time cannot be broken down into a date, the plain count of seconds is shown.
    if (localtime_r(&t, &tm) == nullptr) {
        return std::to_string(t);
    }
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buffer, n);
}

nlohmann::ordered_json JsonNumber(double value) {
    // Has to come before the conversion: "nan" and "inf" contain neither '.' nor 'e', so they
    // would be taken for integers below and read as 0.
    if (!std::isfinite(value)) {
        return nullptr;
    }
    // Going through the text gives JSON the same short digits as the text format: a float 0.1 is
    // stored as the double 0.1, and 3.0 becomes the integer 3.
    const std::string text = NumberText(value);
    if (text.find_first_of(".e") == std::string::npos) {
        return std::strtoll(text.c_str(), nullptr, 10);
    }
    return std::strtod(text.c_str(), nullptr);
}

// ordered_json keeps keys in the order they are added, so the order of the statements here is the
// order in the output. Optional fields that are not set are left out, not written as null. Unlike
// the text form, an item keeps its values beside any raw texts, and the hex is always there.
nlohmann::ordered_json FrameToJson(const hostproto::DecodedFrame& frame) {
    nlohmann::ordered_json j;
    j["channel"] = frame.channel;
    j["protocol"] = frame.protocol;
    j["station"] = frame.station;
    j["kind"] = frame.kind;
    if (frame.function) {
        j["function"] = *frame.function;
    }
    if (frame.timestamp) {
        j["timestamp"] = FormatLocalTime(*frame.timestamp);
    }
    if (frame.sequence) {
        j["sequence"] = *frame.sequence;
    }
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const hostproto::DecodedItem& item : frame.items) {
        nlohmann::ordered_json i;
        i["id"] = item.id;
        if (item.kind) {
            i["kind"] = *item.kind;
        }
        if (item.longItem) {
            i["long"] = true;
        }
        if (item.time) {
            i["time"] = FormatLocalTime(*item.time);
        }
        nlohmann::ordered_json values = nlohmann::ordered_json::array();
        for (double v : item.values) {
            values.push_back(JsonNumber(v));
        }
        i["values"] = std::move(values);
        if (!item.raw.empty()) {
            i["raw"] = item.raw;
        }
        items.push_back(std::move(i));
    }
    j["items"] = std::move(items);
    j["hex"] = Hex(frame.bytes);
    return j;
}

std::string FrameToText(const hostproto::DecodedFrame& frame) {
    std::string text = "ch" + std::to_string(frame.channel) + " " + frame.protocol + " " +
                       frame.kind + " station " + frame.station;
    if (frame.function) {
        char code[8];
        // The mask keeps the code to two digits: function 10 prints as "0A".
        std::snprintf(code, sizeof code, "%02X", *frame.function & 0xFF);
        text += std::string(" fn ") + code;
    }
    if (frame.timestamp) {
        text += " " + FormatLocalTime(*frame.timestamp);
    }
    if (frame.sequence) {
        text += " seq " + std::to_string(*frame.sequence);
    }
    text += ":";
    for (const hostproto::DecodedItem& item : frame.items) {
        text += " " + ItemText(item);
    }
    // A frame without items would otherwise show nothing of its content, so its bytes are printed
    // instead.
    if (frame.items.empty()) {
        text += " " + Hex(frame.bytes);
    }
    return text;
}

bool IsFailedWrite(const std::string& gbk) {
    return gbk.ends_with(vhf::kFailedSuffix);
}

// The failure test uses the original GBK bytes, since the suffix is compared before any
// conversion. Control characters are escaped after the conversion to UTF-8. Channel 2 with 0, 1, 0
// starts "[ch 2] 0,1,0 ".
std::string MessageLine(int channel, int a, int b, int c, const std::string& gbk) {
    return "[ch " + std::to_string(channel) + "] " + std::to_string(a) + "," + std::to_string(b) +
           "," + std::to_string(c) + " " + EscapeControls(GbkToUtf8(gbk)) +
           (IsFailedWrite(gbk) ? " (write failed)" : "");
}

}  // namespace vhfhost
