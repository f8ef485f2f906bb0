#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/protocols/Frames.h"
#include "wire/TextFrame.h"

namespace hostproto {
namespace {

using Action = ScanResult::Action;
using wire::text::kEnd;
using wire::text::kFieldMark;
using wire::text::kTailSize;
using wire::text::kValueMark;

constexpr std::uint8_t kSpace = 0x20;
constexpr std::size_t kStationDigits = 8;
constexpr std::size_t kMaxBcdIdentifier = 8;
constexpr std::array<std::uint8_t, 3> kTextStart{'S', 'T', kSpace};
constexpr std::array<std::uint8_t, 4> kBcdStart{kFieldMark, 'S', 'T', kValueMark};

bool IsChecksumChar(std::uint8_t b) {
    return (b & 0xF0) == 0x60;
}
bool IsPrintable(std::uint8_t b) {
    return b >= 0x20 && b <= 0x7E;
}
bool IsLetter(std::uint8_t b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}
bool IsDigit(std::uint8_t b) {
    return b >= '0' && b <= '9';
}
bool IsPackedBcd(std::uint8_t b) {
    return (b >> 4) <= 9 && (b & 0x0F) <= 9;
}

// The front of w matches the first bytes of `start`, as far as w goes.
template <std::size_t N>
bool MayStartAt(ByteSpan w, std::size_t at, const std::array<std::uint8_t, N>& start) {
    const std::size_t m = std::min(w.size() - at, N);
    return std::memcmp(w.data() + at, start.data(), m) == 0;
}

std::size_t NextOf(ByteSpan w, std::size_t from, std::uint8_t byte) {
    if (from >= w.size()) {
        return w.size();
    }
    const void* hit = std::memchr(w.data() + from, byte, w.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - w.data())
               : w.size();
}

// Where the next frame may start, from `from` on: the head of a text frame ("ST ") or of
// a BCD frame (CC "ST" FF), or the first bytes of one at the end of w. An "S" or a field
// mark that starts neither would only be dropped by the next scan, so it is passed over
// here.
std::size_t FindStart(ByteSpan w, std::size_t from) {
    std::size_t s = NextOf(w, from, kTextStart[0]);
    std::size_t mark = NextOf(w, from, kFieldMark);
    while (s < w.size() || mark < w.size()) {
        if (s < mark) {
            if (MayStartAt(w, s, kTextStart)) {
                return s;
            }
            s = NextOf(w, s + 1, kTextStart[0]);
        } else {
            if (MayStartAt(w, mark, kBcdStart)) {
                return mark;
            }
            mark = NextOf(w, mark + 1, kFieldMark);
        }
    }
    return w.size();
}

// The front byte is rejected; the bytes after it up to the next possible start go with
// it, as the next scan would skip them anyway.
ScanResult Drop(ByteSpan w, Reject reason) {
    const std::size_t next = FindStart(w, 1);
    RejectCounts rejected = Rejected(reason, 1);
    rejected.noSync += next - 1;
    return {Action::Skip, next, rejected};
}

// A text frame whose end has not come yet waits, unless it has outgrown any real frame.
ScanResult NotClosed(ByteSpan w) {
    return w.size() >= kTextMaxFrame ? Drop(w, Reject::BadLength) : ScanResult{};
}

// A complete frame of `size` bytes whose checksum characters are known to be where the
// tail says: taken when they match.
ScanResult Closed(ByteSpan w, std::size_t size) {
    const std::array<std::uint8_t, 2> expected = wire::text::Checksum(w.first(size - kTailSize));
    if (w[size - 4] != expected[0] || w[size - 3] != expected[1]) {
        return Drop(w, Reject::BadCrc);
    }
    return {Action::Frame, size, {}};
}

// "ST", a station number and a space at j: the head of a text frame.
bool StationHeaderAt(ByteSpan w, std::size_t j) {
    constexpr std::size_t kHeaderSize = kTextStart.size() + kStationDigits + 1;
    if (w.size() - j < kHeaderSize ||
        std::memcmp(&w[j], kTextStart.data(), kTextStart.size()) != 0) {
        return false;
    }
    const ByteSpan digits = w.subspan(j + kTextStart.size(), kStationDigits);
    return std::all_of(digits.begin(), digits.end(), IsDigit) && w[j + kHeaderSize - 1] == kSpace;
}

// Front is "ST ": printable bytes up to " <c1><c2>NN". The head of another frame on the
// way means this one lost its end (its close damaged, or bytes lost on the radio): it is
// dropped up to there, rather than merged with the next frame, whose close and checksum
// might then happen to fit.
ScanResult ScanTextFrame(ByteSpan w) {
    const std::size_t limit = std::min(w.size(), kTextMaxFrame);
    for (std::size_t j = kTextStart.size(); j < limit; ++j) {
        const std::uint8_t b = w[j];
        if (!IsPrintable(b)) {
            return Drop(w, Reject::BadFormat);
        }
        if (b == kTextStart[0] && StationHeaderAt(w, j)) {
            return {Action::Skip, j, Rejected(Reject::BadFormat, j)};
        }
        if (b == kEnd && j >= 6 && w[j - 1] == kEnd && IsChecksumChar(w[j - 2]) &&
            IsChecksumChar(w[j - 3]) && w[j - 4] == kSpace) {
            return Closed(w, j + 1);
        }
    }
    return NotClosed(w);
}

// Whether the bytes after the field mark at p are (or may become, as far as they go) the
// close: two checksum characters and "NN". `whole` tells which.
bool MatchesClose(ByteSpan w, std::size_t p, std::size_t limit, bool& whole) {
    const std::size_t avail = std::min(limit - p - 1, kTailSize);
    for (std::size_t k = 0; k < avail; ++k) {
        const std::uint8_t b = w[p + 1 + k];
        if (k < 2 ? !IsChecksumChar(b) : b != kEnd) {
            return false;
        }
    }
    whole = avail == kTailSize;
    return true;
}

// A station field at p: the head of a BCD frame.
bool StationFieldAt(ByteSpan w, std::size_t p) {
    return w.size() - p >= kBcdStart.size() &&
           std::memcmp(&w[p], kBcdStart.data(), kBcdStart.size()) == 0;
}

// Front is CC "ST" FF: fields of CC, identifier, FF and packed digits, up to the close.
// As with text frames, the head of another frame ends this one.
ScanResult ScanBcdFrame(ByteSpan w) {
    const std::size_t limit = std::min(w.size(), kTextMaxFrame);
    std::size_t p = 0;  // at a field mark
    while (true) {
        if (p > 0 && StationFieldAt(w, p)) {
            return {Action::Skip, p, Rejected(Reject::BadFormat, p)};
        }
        bool whole = false;
        if (MatchesClose(w, p, limit, whole)) {
            return whole ? Closed(w, p + 1 + kTailSize) : NotClosed(w);
        }
        std::size_t q = p + 1;
        for (; q < limit && w[q] != kValueMark; ++q) {
            const std::size_t length = q - p - 1;
            const bool fits = length == 0
                                  ? IsLetter(w[q])
                                  : (IsLetter(w[q]) || IsDigit(w[q])) && length < kMaxBcdIdentifier;
            if (!fits) {
                return Drop(w, Reject::BadFormat);
            }
        }
        if (q == limit) {
            return NotClosed(w);
        }
        if (q == p + 1) {
            return Drop(w, Reject::BadFormat);
        }
        for (++q; q < limit && w[q] != kFieldMark; ++q) {
            if (!IsPackedBcd(w[q])) {
                return Drop(w, Reject::BadFormat);
            }
        }
        if (q == limit) {
            return NotClosed(w);
        }
        p = q;
    }
}

double Number(std::string_view digits) {
    double value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

void AddValue(DecodedItem& item, std::string_view digits) {
    item.values.push_back(Number(digits));
    item.raw.emplace_back(digits);
}

// The packed digits as a value, two digits a byte.
void AddPackedValue(DecodedItem& item, ByteSpan packed) {
    std::string& digits = item.raw.emplace_back(packed.size() * 2, '0');
    for (std::size_t k = 0; k < packed.size(); ++k) {
        digits[2 * k] = static_cast<char>('0' + (packed[k] >> 4));
        digits[2 * k + 1] = static_cast<char>('0' + (packed[k] & 0x0F));
    }
    item.values.push_back(Number(digits));
}

bool IsStation(std::string_view digits) {
    return digits.size() == kStationDigits &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return IsDigit(c); });
}

// Tokens of printable characters, each followed by exactly one space: "ST", the station,
// then identifiers, each with the numbers that follow it.
bool DecodeTextBody(ByteSpan counted, DecodedFrame& out) {
    if (counted.empty() || counted.back() != kSpace ||
        !std::all_of(counted.begin(), counted.end(), IsPrintable)) {
        return false;
    }
    for (std::size_t j = 1; j < counted.size(); ++j) {
        if (StationHeaderAt(counted, j)) {
            return false;
        }
    }
    const std::string_view text(reinterpret_cast<const char*>(counted.data()), counted.size());
    const auto isAlnum = [](char c) { return IsLetter(c) || IsDigit(c); };
    const auto isDigit = [](char c) { return IsDigit(c); };
    std::size_t index = 0;
    for (std::size_t from = 0; from < text.size(); ++index) {
        // The text ends in a space, so every token has one after it.
        const std::size_t space = text.find(' ', from);
        if (space == from) {
            return false;
        }
        const std::string_view token = text.substr(from, space - from);
        from = space + 1;
        if (index == 0) {
            if (token != "ST") {
                return false;
            }
        } else if (index == 1) {
            if (!IsStation(token)) {
                return false;
            }
            out.station = token;
        } else if (IsLetter(token[0]) && std::all_of(token.begin(), token.end(), isAlnum)) {
            out.items.emplace_back().id = token;
        } else if (std::all_of(token.begin(), token.end(), isDigit) && !out.items.empty()) {
            AddValue(out.items.back(), token);
        } else {
            return false;
        }
    }
    if (index < 2) {
        return false;
    }
    out.kind = "text";
    return true;
}

// Fields CC <identifier> FF <packed digits>, the last mark closing the counted bytes. The
// first field is the station ("ST" and one value of eight digits); no other is.
bool DecodeBcdBody(ByteSpan counted, DecodedFrame& out) {
    if (counted.size() < 2 || counted.front() != kFieldMark || counted.back() != kFieldMark) {
        return false;
    }
    const std::size_t close = counted.size() - 1;
    DecodedItem station;
    for (std::size_t p = 0; p < close;) {
        std::size_t q = p + 1;
        while (q < close && counted[q] != kValueMark) {
            ++q;
        }
        const ByteSpan id = counted.subspan(p + 1, q - p - 1);
        if (q == close || id.empty() || id.size() > kMaxBcdIdentifier || !IsLetter(id[0]) ||
            !std::all_of(id.begin(), id.end(),
                         [](std::uint8_t b) { return IsLetter(b) || IsDigit(b); })) {
            return false;
        }
        const std::size_t valuesFrom = q + 1;
        std::size_t end = valuesFrom;
        while (end < close && counted[end] != kFieldMark) {
            ++end;
        }
        const ByteSpan packed = counted.subspan(valuesFrom, end - valuesFrom);
        if (!std::all_of(packed.begin(), packed.end(), IsPackedBcd)) {
            return false;
        }
        const bool first = p == 0;
        DecodedItem& field = first ? station : out.items.emplace_back();
        field.id.assign(id.begin(), id.end());
        if (first != (field.id == "ST")) {
            return false;
        }
        // Several values of a field are two bytes each; a field of another odd size (the
        // station's four bytes among them) holds one value.
        const bool pairs = packed.size() % 2 == 0 && !first;
        const std::size_t step = pairs ? 2 : packed.size();
        for (std::size_t k = 0; k < packed.size(); k += step) {
            AddPackedValue(field, packed.subspan(k, step));
        }
        p = end;
    }
    if (station.raw.size() != 1 || !IsStation(station.raw[0])) {
        return false;
    }
    out.kind = "bcd";
    out.station = station.raw[0];
    return true;
}

}  // namespace

ScanResult ScanText(ByteSpan work) {
    if (work.empty()) {
        return {};
    }
    const std::size_t start = FindStart(work, 0);
    if (start > 0) {
        return {Action::Skip, start, Rejected(Reject::NoSync, start)};
    }
    // The front is the head of a frame, or its first bytes.
    const bool text = work[0] == kTextStart[0];
    if (work.size() < (text ? kTextStart.size() : kBcdStart.size())) {
        return {};
    }
    return text ? ScanTextFrame(work) : ScanBcdFrame(work);
}

bool DecodeText(ByteSpan frame, DecodedFrame& out) {
    out.Clear();
    const std::size_t n = frame.size();
    if (n < kTailSize + 2 || n > kTextMaxFrame || frame[n - 1] != kEnd || frame[n - 2] != kEnd) {
        return false;
    }
    const ByteSpan counted = frame.first(n - kTailSize);
    const std::array<std::uint8_t, 2> expected = wire::text::Checksum(counted);
    if (frame[n - 4] != expected[0] || frame[n - 3] != expected[1]) {
        return false;
    }
    out.protocol = "TEXT";
    const bool decoded =
        frame[0] == kFieldMark ? DecodeBcdBody(counted, out) : DecodeTextBody(counted, out);
    if (!decoded) {
        return false;
    }
    out.bytes.assign(frame.begin(), frame.end());
    return true;
}

std::optional<DecodedFrame> DecodeText(ByteSpan frame) {
    DecodedFrame out;
    if (!DecodeText(frame, out)) {
        return std::nullopt;
    }
    return out;
}

void RepairTextChecksum(std::span<std::uint8_t> frame) {
    if (frame.size() < kTailSize) {
        return;
    }
    const std::size_t at = frame.size() - kTailSize;
    const std::array<std::uint8_t, 2> c = wire::text::Checksum(ByteSpan(frame.data(), at));
    frame[at] = c[0];
    frame[at + 1] = c[1];
}

}  // namespace hostproto
