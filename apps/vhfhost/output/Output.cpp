/*
 * Turns frames and messages into text lines and puts them on stdout and stderr. Message, Note,
 * Report and Line all end in Write, which adds the journal prefix and newline, then either hands
 * the line to the MessageLane or writes it through stdio under that stream's mutex. Frame text
 * takes another path: WriteFrames sends ready chunks straight to a descriptor and can resume from
 * a byte position. Both stdout paths share m_outMutex and report failure through Break, whose
 * first error stays.
 */
#include "apps/vhfhost/output/Output.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "apps/vhfhost/format/Encoding.h"
#include "apps/vhfhost/format/FrameJson.h"
#include "apps/vhfhost/format/HexText.h"
#include "apps/vhfhost/format/LineProtocol.h"
#include "apps/vhfhost/format/Zone.h"
#include "host/MessageKind.h"

namespace vhfhost {
namespace {

// Shortest text that reads back as the same single-precision value, or as `value`.
std::string NumberText(double value) {
    char buffer[64];
    // Whole numbers print as integers, without exponent or fraction. The limit lies just under
    // 2^53, up to which a double holds every integer exactly, and well inside long long.
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15) {
        auto [end, ec] =
            std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
        return std::string(buffer, end);
    }
    // A value that came from a float prints with the float's digits: 0.1f widened to double gives
    // "0.1", not "0.10000000149011612". NaN equals nothing, so it takes the double branch.
    const float single = static_cast<float>(value);
    auto [end, ec] = static_cast<double>(single) == value
                         ? std::to_chars(buffer, buffer + sizeof buffer, single)
                         : std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

// Builds id, "/kind", "/long", "@time", then "=" and the values joined by commas: id Z of kind 3
// with 1.5 and 2 gives "Z/3=1.5,2". Raw texts, when there are any, replace the numbers.
std::string ItemText(const hostproto::DecodedItem& item, const Zone* zone) {
    std::string text = item.id;
    if (item.kind) {
        text.append("/").append(std::to_string(*item.kind));
    }
    if (item.longItem) {
        text += "/long";
    }
    if (item.time) {
        text += "@";
        AppendZonedTime(text, *item.time, zone);
    }
    text += '=';
    if (!item.raw.empty()) {
        for (std::size_t i = 0; i < item.raw.size(); ++i) {
            text.append(i ? "," : "").append(item.raw[i]);
        }
    } else {
        for (std::size_t i = 0; i < item.values.size(); ++i) {
            text.append(i ? "," : "").append(NumberText(item.values[i]));
        }
    }
    return text;
}

}  // namespace

Output::Output(std::FILE* out, std::FILE* err, const OutputStreams& streams)
    : m_out(out), m_err(err), m_hFrames(streams.framesFd), m_bJournal(streams.journal) {
    if (streams.messagesFd >= 0) {
        const bool journal = m_bJournal;
        // The lane queues this note itself, past Write, so the note has to bring its own prefix
        // and newline; 4 is Priority::Warning. The flag is captured by value, so the callback
        // needs nothing of this object.
        m_messages = std::make_unique<MessageLane>(streams.messagesFd, [journal](std::uint64_t n) {
            return std::string(journal ? "<4>" : "") + "vhfhost: " + std::to_string(n) +
                   " message line(s) dropped while stderr did not keep up\n";
        });
    }
}

// Without a stream a descriptor of -1 makes WriteFrames give up at once. No lane is made, so
// stderr lines go through stdio.
Output::Output(std::FILE* out, std::FILE* err)
    : m_out(out), m_err(err), m_hFrames(out != nullptr ? fileno(out) : -1) {}

Output::~Output() = default;

void Output::Message(int channel, int a, int b, int c, const std::string& gbk) {
    Priority priority = Priority::Info;
    // Tested first, so a port message that carries the failure ending is an error, not a warning.
    if (IsFailedWrite(gbk)) {
        priority = Priority::Error;
    } else if (host::KindOfMessage(a, b, c) == host::MessageKind::Port &&
               !gbk.ends_with(" open again") && !gbk.ends_with(" opened")) {
        priority = Priority::Warning;  // the host's port line: lost, or will not open
    }
    Write(m_err, m_errMutex, MessageLine(channel, a, b, c, gbk), priority);
}

void Output::Note(std::string_view text, Priority priority) {
    Write(m_err, m_errMutex, "vhfhost: " + std::string(text), priority);
}

void Output::Report(std::string_view text, Priority priority) {
    Write(m_err, m_errMutex, std::string(text), priority);
}

void Output::Line(std::string_view text) {
    Write(m_out, m_outMutex, std::string(text));
}

void Output::Write(std::FILE* file, std::mutex& mutex, std::string line, Priority priority) {
    if (file == m_err && m_bJournal) {
        std::string prefix(1, '<');
        prefix.append(std::to_string(static_cast<int>(priority))).append(">");
        line.insert(0, prefix);
    }
    line += '\n';
    if (file == m_err && m_messages) {
        m_messages->Push(std::move(line));
        return;
    }
    // Held over both fwrite and fflush, so lines do not mix and none stays in the stdio buffer
    // when the lock is released.
    std::scoped_lock lock(mutex);
    // Cleared so that a stale errno is not taken for the cause; a failure that leaves it 0 is
    // recorded as EIO by Break.
    errno = 0;
    const bool ok =
        std::fwrite(line.data(), 1, line.size(), file) == line.size() && std::fflush(file) == 0;
    // Only stdout counts as broken; a failed stderr write is ignored.
    if (!ok && file == m_out) {
        Break(errno);
    }
}

void Output::Break(int error) {
    int none = 0;
    // The exchange succeeds only from 0, so later errors do not replace the first. The reason is
    // stored before the flag, so whoever sees Broken() also finds it.
    m_nBrokenErrno.compare_exchange_strong(none, error != 0 ? error : EIO);
    m_broken.store(true, std::memory_order_release);
}

std::string Output::BrokenReason() const {
    const int error = m_nBrokenErrno.load();
    return error != 0 ? std::strerror(error) : std::string();
}

void Output::StopBy(std::chrono::steady_clock::time_point deadline) {
    // A WriteFrames already waiting sees the new deadline within about 100 ms, the longest it
    // polls before loading this again.
    m_giveUpAt.store(deadline.time_since_epoch().count(), std::memory_order_release);
}

Output::FramesProgress Output::WriteFrames(std::span<const std::string> chunks,
                                           std::span<const std::size_t> lineEnds, std::size_t from,
                                           bool wait) {
    using namespace std::chrono;
    std::size_t total = 0;
    for (const std::string& c : chunks) {
        total += c.size();
    }
    std::size_t done = from;
    std::size_t chunk = 0;   // where `done` falls: a chunk,
    std::size_t offset = 0;  // and a place in it
    for (std::size_t before = 0; chunk < chunks.size(); ++chunk) {
        // The strict comparison passes over chunks that are finished or empty: with sizes 10, 0, 5
        // and `from` 10 it stops at the third chunk, offset 0.
        if (before + chunks[chunk].size() > done) {
            offset = done - before;
            break;
        }
        before += chunks[chunk].size();
    }
    bool gaveUp = Broken() || m_hFrames < 0;
    while (done < total && !gaveUp) {
        ssize_t n = 0;
        {
            // Taken for one writev at a time and not during the poll, so a full pipe does not keep
            // Line from the mutex. It also guards m_iov, which is reused between calls.
            std::scoped_lock lock(m_outMutex);
            m_iov.clear();
            // writev refuses more than IOV_MAX entries; the remaining chunks go in a later turn.
            for (std::size_t c = chunk; c < chunks.size() && m_iov.size() < IOV_MAX; ++c) {
                const std::size_t at = c == chunk ? offset : 0;
                if (chunks[c].size() > at) {
                    m_iov.push_back(
                        {const_cast<char*>(chunks[c].data() + at), chunks[c].size() - at});
                }
            }
            n = ::writev(m_hFrames, m_iov.data(), static_cast<int>(m_iov.size()));
        }
        if (n > 0) {
            m_lastWrote.store(steady_clock::now().time_since_epoch().count(),
                              std::memory_order_relaxed);
            done += static_cast<std::size_t>(n);
            // Moves the position on by what was taken. With chunks of 10 and 5, offset 4 and 8
            // bytes written, 6 finish the first chunk and 2 leave the offset at 2 in the second.
            for (auto left = static_cast<std::size_t>(n); left > 0;) {
                const std::size_t rest = chunks[chunk].size() - offset;
                if (left < rest) {
                    offset += left;
                    break;
                }
                left -= rest;
                ++chunk;
                offset = 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // gaveUp stays false here, so the caller can go on later from `done`.
            if (!wait) {
                break;
            }
            // Full: wait for room a little at a time, to see a deadline that is set meanwhile.
            const std::int64_t giveUpAt = m_giveUpAt.load(std::memory_order_acquire);
            const std::int64_t now = steady_clock::now().time_since_epoch().count();
            if (now >= giveUpAt) {
                gaveUp = true;
                break;
            }
            // Nanoseconds to milliseconds, rounded up so that the last fraction does not become a
            // zero timeout.
            const std::int64_t leftMs = (giveUpAt - now) / 1'000'000 + 1;
            pollfd p{m_hFrames, POLLOUT, 0};
            // No pause once it polls writable: a reader that takes the whole pipe at once
            // would wait for it, and one that takes a page at a time is met a page at a time.
            ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(leftMs, 100)));
            continue;
        }
        // A write of 0 bytes sets no errno, so 0 is passed and Break records EIO.
        Break(n < 0 ? errno : 0);
        gaveUp = true;
    }
    // Counts line ends after `from` and up to `done`, so a line sent over several calls counts
    // once, in the call that finishes it. With ends 10, 25, 40, from 12 to 40 gives 3 - 1 = 2.
    // lineEnds must be ascending.
    const auto whole = std::upper_bound(lineEnds.begin(), lineEnds.end(), done) -
                       std::upper_bound(lineEnds.begin(), lineEnds.end(), from);
    m_framesWritten.fetch_add(static_cast<std::uint64_t>(whole), std::memory_order_release);
    return {done, gaveUp};
}

void AppendFrame(std::string& out, FrameFormat format, const hostproto::DecodedFrame& frame,
                 std::int64_t receivedMs, const FrameLabels* labels) {
    switch (format) {
        case FrameFormat::Json:
            AppendFrameJson(out, frame, receivedMs, labels);
            break;
        case FrameFormat::Text:
            out += FrameToText(frame, receivedMs, labels);
            break;
        case FrameFormat::Line:
            AppendLineProtocol(out, frame, receivedMs, labels);
            break;
    }
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    AppendHex(text, bytes);
    return text;
}

std::string FrameToText(const hostproto::DecodedFrame& frame, std::int64_t receivedMs,
                        const FrameLabels* labels) {
    // Without labels the zone is null and names are left out. The received time is in UTC whatever
    // the zone.
    const Zone* zone = labels != nullptr ? labels->zone : nullptr;
    std::string text;
    AppendUtcTimeMs(text, receivedMs);
    text += " ch" + std::to_string(frame.channel);
    if (labels != nullptr && !labels->channelName.empty()) {
        text.append(" (").append(labels->channelName).append(")");
    }
    text += " " + frame.protocol + " " + frame.kind + " station " + frame.station;
    if (labels != nullptr && !labels->stationName.empty()) {
        text.append(" (").append(labels->stationName).append(")");
    }
    if (frame.function) {
        text += " fn ";
        // Only the low byte is shown: 0x12A appears as 2A.
        AppendHexByte(text, static_cast<std::uint8_t>(*frame.function & 0xFF));
    }
    if (frame.timestamp) {
        text += " ";
        AppendZonedTime(text, *frame.timestamp, zone);
    }
    if (frame.sequence) {
        text += " seq " + std::to_string(*frame.sequence);
    }
    text += ":";
    for (std::size_t i = 0; i < frame.items.size(); ++i) {
        // Labels are matched to items by index; an item without one is printed raw.
        const PointLabel* point = labels != nullptr ? labels->PointOf(i) : nullptr;
        text += " ";
        if (point != nullptr) {
            // The point by name, its raw item beside it.
            text.append(point->name).append("=");
            AppendJsonNumber(text, point->value);
            text.append(point->unit).append("(").append(ItemText(frame.items[i], zone)).append(")");
        } else {
            text += ItemText(frame.items[i], zone);
        }
    }
    // With nothing decoded, the frame's bytes stand in for the items.
    if (frame.items.empty()) {
        text += ' ';
        AppendHex(text, frame.bytes);
    }
    return text;
}

bool IsFailedWrite(const std::string& gbk) {
    // Compares raw GBK bytes, so it has to be given the text before conversion to UTF-8.
    return gbk.ends_with(host::kFailedWriteSuffix);
}

std::string ShortenLine(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    // text[cut] is the first byte left out, and it exists because the text is longer than the
    // limit. If it continues a character, the cut moves back to that character's first byte and
    // the whole character goes.
    std::size_t cut = limit;
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    const std::size_t space = text.rfind(' ', cut);
    // For a limit of 480 a space counts from byte 360 on; an earlier one would lose too much text.
    // The ending is added after the cut, so the result can exceed the limit by its length.
    if (space != std::string_view::npos && space >= limit - limit / 4 && space > 0) {
        cut = space;
    }
    return std::string(text.substr(0, cut)) + " \xE2\x80\xA6 (" + std::to_string(text.size()) +
           " bytes)";
}

std::string MessageLine(int channel, int a, int b, int c, const std::string& gbk) {
    // The text is converted and escaped before it is shortened, so the limit and the byte count
    // apply to the escaped UTF-8. The failure mark is tested on the original and added last, so
    // shortening cannot remove it.
    return "[ch " + std::to_string(channel) + "] " +
           std::string(host::MessageKindName(host::KindOfMessage(a, b, c))) + " " +
           std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + " " +
           ShortenLine(EscapeControls(GbkToUtf8(gbk)), kLongestMessageText) +
           (IsFailedWrite(gbk) ? " (write failed)" : "");
}

}  // namespace vhfhost
