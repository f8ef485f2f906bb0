#pragma once
// What the program prints: decoded frames on stdout (JSON Lines, or one text line each),
// message lines and the program's own notes on stderr. Safe to call from every thread:
// each line is written whole under a lock. Frames come from the output stage's stdout
// sink, which writes a batch at a time and never waits long for a reader that stalls.

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/vhfhost/format/FrameRecord.h"
#include "apps/vhfhost/format/TimeText.h"
#include "apps/vhfhost/output/MessageLane.h"
#include "host/protocols/Decoded.h"

namespace vhfhost {

// JSON Lines, text lines for people, or line protocol (one line a frame, fields by point).
enum class FrameFormat { Json, Text, Line };

// Syslog priorities of stderr lines. When stderr is the journal's stream each line
// carries its priority as a "<N>" prefix; elsewhere nothing shows it.
enum class Priority { Error = 3, Warning = 4, Info = 6 };

// Where the program's streams lead, as the process set them up once at start (main()).
struct OutputStreams {
    int framesFd = -1;  // where frame lines are written, without blocking; -1: nowhere
    // Where stderr's lines go through a lane of their own, without blocking; -1: written
    // to the stderr file directly.
    int messagesFd = -1;
    bool journal = false;  // stderr is the journal's stream: lines carry priority prefixes
};

class Output {
public:
    // Frame lines go to `streams.framesFd`; the rest to the files.
    Output(std::FILE* out, std::FILE* err, const OutputStreams& streams);
    // Frame lines to `out`'s descriptor as it is, as a test wants it.
    Output(std::FILE* out, std::FILE* err);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // A message line of a channel on stderr, its GBK text shown as UTF-8. A failed write
    // is at error level, a port lost or not opening at warning, the rest at info.
    void Message(int channel, int a, int b, int c, const std::string& gbk);
    // "vhfhost: <text>" on stderr.
    void Note(std::string_view text, Priority priority = Priority::Info);
    // One line on stderr as it is.
    void Report(std::string_view text, Priority priority = Priority::Info);
    // One line on stdout as it is.
    void Line(std::string_view text);

    // Frame lines on stdout, the chunks one after another from byte `from` on, in as few
    // writes as they fit; lineEnds[i] is the end of frame i's line over the chunks. With
    // `wait`, until all of it went, stdout broke, or it stayed full past the deadline set
    // by StopBy; without, as much as stdout takes at once. Returns where it got to, and
    // whether the rest is given up on.
    struct FramesProgress {
        std::size_t done = 0;
        bool gaveUp = false;
    };
    FramesProgress WriteFrames(std::span<const std::string> chunks,
                               std::span<const std::size_t> lineEnds, std::size_t from, bool wait);
    // When a frame write last took bytes.
    std::chrono::steady_clock::time_point LastWrote() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(m_lastWrote.load(std::memory_order_relaxed)));
    }
    // From this time on, a stdout that is full is given up on.
    void StopBy(std::chrono::steady_clock::time_point deadline);

    // True once stdout could not be written (a closed pipe): the program should stop.
    bool Broken() const { return m_broken.load(std::memory_order_acquire); }
    // Why stdout broke ("Broken pipe"); empty while it works.
    std::string BrokenReason() const;
    // Frames whose lines reached stdout whole.
    std::uint64_t FramesWritten() const { return m_framesWritten.load(std::memory_order_acquire); }
    // Stderr lines dropped while stderr did not keep up.
    std::uint64_t MessagesDropped() const { return m_messages ? m_messages->Dropped() : 0; }

private:
    void Write(std::FILE* file, std::mutex& mutex, std::string line,
               Priority priority = Priority::Info);
    void Break(int error);

    std::FILE* m_out;
    std::FILE* m_err;
    std::mutex m_outMutex;
    std::mutex m_errMutex;
    // Frames go out through a descriptor of their own that does not block, so a stalled
    // reader holds up no thread for longer than the program wants to wait.
    int m_hFrames = -1;
    std::atomic<std::int64_t> m_giveUpAt{INT64_MAX};   // steady-clock ns
    std::atomic<std::int64_t> m_lastWrote{INT64_MIN};  // steady-clock ticks
    bool m_bJournal = false;  // stderr is the journal: lines carry priority prefixes
    std::atomic<bool> m_broken{false};
    std::atomic<int> m_nBrokenErrno{0};
    std::atomic<std::uint64_t> m_framesWritten{0};
    std::vector<iovec> m_iov;                 // WriteFrames's, under m_outMutex
    std::unique_ptr<MessageLane> m_messages;  // last: ended first, while the rest stands
};

// Uppercase hex, two digits a byte, no separators.
std::string Hex(std::span<const std::uint8_t> bytes);

// "<received> ch1 (north-1) BIN self-report station 1 (weir) fn 2A <timestamp> seq 0: items",
// a point as "name=value unit(raw item)".
std::string FrameToText(const hostproto::DecodedFrame& frame, std::int64_t receivedMs,
                        const FrameLabels* labels = nullptr);
// The frame's line in the format, without a newline, appended to `out`.
void AppendFrame(std::string& out, FrameFormat format, const hostproto::DecodedFrame& frame,
                 std::int64_t receivedMs, const FrameLabels* labels);
// "[ch 1] radio 1,0,2 send wakeup stream": the line's kind in a word, its integers and its
// text. A failed write ends in " (write failed)" as well as in the module's own marker, so
// that it can be found by an English word. A text longer than kLongestMessageText is
// shortened (ShortenLine).
std::string MessageLine(int channel, int a, int b, int c, const std::string& gbk);
inline constexpr std::size_t kLongestMessageText = 480;
// `text` (UTF-8) when it is at most `limit` bytes; else its start, cut after a whole
// character (at a space when one is in the last quarter), then " … (N bytes)" with N the
// whole text's size, so that a journal line stays bounded whatever a protocol describes.
std::string ShortenLine(std::string_view text, std::size_t limit);
// The module marks a failed write by this ending of the message text (GBK "...失败!").
bool IsFailedWrite(const std::string& gbk);

}  // namespace vhfhost
