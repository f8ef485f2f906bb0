#pragma once
// What the program prints: decoded frames on stdout (JSON Lines, or one text line each),
// message lines and the program's own notes on stderr. Safe to call from every channel
// thread: each line is written whole under one lock and flushed.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "host/protocols/Decoded.h"

namespace vhfhost {

enum class FrameFormat { Json, Text };

// Syslog priorities of stderr lines. When stderr is the journal's stream each line
// carries its priority as a "<N>" prefix; elsewhere nothing shows it.
enum class Priority { Error = 3, Warning = 4, Info = 6 };

class Output {
public:
    Output(std::FILE* out, std::FILE* err, FrameFormat format = FrameFormat::Json,
           bool quiet = false);

    // A decoded frame on stdout (nothing when quiet).
    void Frame(const hostproto::DecodedFrame& frame);
    // A message line of a channel on stderr, its GBK text shown as UTF-8. A failed write
    // is at error level, a port lost or not opening at warning, the rest at info.
    void Message(int channel, int a, int b, int c, const std::string& gbk);
    // "vhfhost: <text>" on stderr.
    void Note(std::string_view text, Priority priority = Priority::Info);
    // One line on stderr as it is.
    void Report(std::string_view text, Priority priority = Priority::Info);
    // One line on stdout as it is.
    void Line(std::string_view text);

    // True once stdout could not be written (a closed pipe): the program should stop.
    bool Broken() const { return m_broken.load(std::memory_order_acquire); }
    // Why stdout broke ("Broken pipe"); empty while it works.
    std::string BrokenReason() const;
    // Frame lines written to stdout whole.
    long FramesWritten() const { return m_framesWritten.load(std::memory_order_relaxed); }

private:
    bool Write(std::FILE* file, std::string line, Priority priority = Priority::Info);

    std::FILE* m_out;
    std::FILE* m_err;
    FrameFormat m_format;
    bool m_quiet;
    mutable std::mutex m_mutex;
    bool m_journal = false;  // stderr is the journal: priority prefixes
    std::atomic<bool> m_broken{false};
    std::atomic<long> m_framesWritten{0};
    std::string m_brokenReason;  // under m_mutex
};

// Uppercase hex, two digits a byte, no separators.
std::string Hex(std::span<const std::uint8_t> bytes);
// Local wall-clock time in ISO 8601 without a zone: "2009-07-17T00:00:00".
std::string FormatLocalTime(std::time_t t);
// A decoded value as JSON: integral values as integers, single-precision values in their
// shortest form (123.45, not 123.44999694824219).
nlohmann::ordered_json JsonNumber(double value);

nlohmann::ordered_json FrameToJson(const hostproto::DecodedFrame& frame);
std::string FrameToText(const hostproto::DecodedFrame& frame);
// "[ch 1] 1,0,2 send wakeup stream"; a failed write ends in " (write failed)" as well as
// in the module's own marker, so that it can be found by an English word.
std::string MessageLine(int channel, int a, int b, int c, const std::string& gbk);
// The module marks a failed write by this ending of the message text (GBK "...失败!").
bool IsFailedWrite(const std::string& gbk);

}  // namespace vhfhost
