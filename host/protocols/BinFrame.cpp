#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "host/protocols/BinScan.h"
#include "host/protocols/Frames.h"
#include "wire/BinFrame.h"
#include "wire/Crc16.h"
#include "wire/Hex.h"

namespace hostproto {

namespace binscan {
using namespace wire::bin;

std::size_t FindSync(ByteSpan w, std::size_t from) {
    const std::uint8_t* p = w.data();
    const std::size_t n = w.size();
    std::size_t i = from;
    while (i < n) {
        if (p[i] != kSync) {
            const void* hit = std::memchr(p + i, kSync, n - i);
            if (hit == nullptr) {
                return n;
            }
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p);
        }
        if (i + 1 == n) {
            return i;
        }
        if (p[i + 1] != kSync) {
            i += 2;
            continue;
        }
        if (i + 2 == n) {
            return i;
        }
        if (p[i + 2] != kSync) {
            i += 3;
            continue;
        }
        return i;
    }
    return n;
}

Candidate CheckAt(ByteSpan w, std::size_t at, std::size_t& size) {
    const std::size_t avail = w.size() - at;
    if (avail <= kLengthOffset) {
        return Candidate::Incomplete;
    }
    const std::uint8_t lengthByte = w[at + kLengthOffset];
    if (lengthByte < kMinLengthByte) {
        return Candidate::BadLength;
    }
    size = lengthByte + kLengthBias;
    if (avail < size) {
        return Candidate::Incomplete;
    }
    const std::uint16_t crc = wire::Crc16Arc(w.data() + at, size - kCrcSize);
    return crc == U16(w.data() + at + size - kCrcSize) ? Candidate::Valid : Candidate::BadCrc;
}

}  // namespace binscan

namespace {

using namespace wire::bin;
using namespace binscan;

std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

double Float(const std::uint8_t* p) {
    return std::bit_cast<float>(U32(p));
}
std::time_t Timestamp(const std::uint8_t* p) {
    return LocalEpochOf(U32(p));
}

// "0x54", or four digits for identifiers above 0xFF.
void SetHex16(std::string& text, std::uint16_t id) {
    text.assign("0x");
    if (id > 0xFF) {
        wire::AppendHexByte(text, static_cast<std::uint8_t>(id >> 8));
    }
    wire::AppendHexByte(text, static_cast<std::uint8_t>(id & 0xFF));
}

DecodedItem& ValueItem(DecodedFrame& out, const std::uint8_t* id, const std::uint8_t* value) {
    DecodedItem& item = out.items.emplace_back();
    SetHex16(item.id, U16(id));
    item.values.push_back(Float(value));
    return item;
}

// Body: time, 6-byte measurement items, sequence.
bool DecodeSelfReport(ByteSpan body, DecodedFrame& out) {
    if (body.size() < kTimeSize + kSeqSize ||
        (body.size() - kTimeSize - kSeqSize) % kMeasurementSize != 0) {
        return false;
    }
    out.kind = "self-report";
    out.timestamp = Timestamp(body.data());
    const std::size_t end = body.size() - kSeqSize;
    out.items.reserve((end - kTimeSize) / kMeasurementSize);
    for (std::size_t p = kTimeSize; p < end; p += kMeasurementSize) {
        ValueItem(out, &body[p], &body[p + 2]);
    }
    out.sequence = U16(&body[end]);
    return true;
}

bool IsLongWindAt(ByteSpan items, std::size_t p) {
    return p + kLongWindSize <= items.size() &&
           std::memcmp(&items[p + 2], kLongWindMarker.data(), kLongWindMarker.size()) == 0;
}

// Body: time, short and long wind items, 00 00. Long items are told apart by their
// marker; the split must use every byte, so a short item whose kind and value happen to
// look like the marker is still read as short when the long reading would not fit.
bool DecodeWindReport(ByteSpan body, DecodedFrame& out) {
    if (body.size() < kTimeSize + 2 || body[body.size() - 2] != 0 || body[body.size() - 1] != 0) {
        return false;
    }
    const ByteSpan items = body.subspan(kTimeSize, body.size() - kTimeSize - 2);
    const std::size_t n = items.size();
    // fits[p]: the bytes from p on split into whole items (a frame holds at most 259).
    // Without a marker at any multiple of the short size, every item is short; only
    // otherwise does the split need the table (written from n down before it is read).
    std::array<bool, kBinMaxFrame + 1> fits;
    bool longItems = false;
    for (std::size_t p = 0; p < n && !longItems; p += kShortWindSize) {
        longItems = IsLongWindAt(items, p);
    }
    if (!longItems) {
        if (n % kShortWindSize != 0) {
            return false;
        }
    } else {
        fits[n] = true;
        for (std::size_t p = n; p-- > 0;) {
            fits[p] = (p + kShortWindSize <= n && fits[p + kShortWindSize]) ||
                      (IsLongWindAt(items, p) && fits[p + kLongWindSize]);
        }
        if (!fits[0]) {
            return false;
        }
    }
    out.kind = "wind";
    out.timestamp = Timestamp(body.data());
    out.items.reserve(n / kShortWindSize);
    std::size_t p = 0;
    while (p < n) {
        if (longItems && IsLongWindAt(items, p) && fits[p + kLongWindSize]) {
            ValueItem(out, &items[p], &items[p + 5]).longItem = true;
            p += kLongWindSize;
        } else {
            ValueItem(out, &items[p], &items[p + 3]).kind = items[p + 2];
            p += kShortWindSize;
        }
    }
    return true;
}

// Body: sequence, 00, then 8-byte records of time and value.
bool DecodeHourlyHistory(ByteSpan body, DecodedFrame& out) {
    if (body.size() < kHistoryHeadSize || body[2] != 0 ||
        (body.size() - kHistoryHeadSize) % kHistoryRecordSize != 0) {
        return false;
    }
    out.kind = "hourly-history";
    out.sequence = U16(body.data());
    out.items.reserve((body.size() - kHistoryHeadSize) / kHistoryRecordSize);
    int index = 0;
    for (std::size_t p = kHistoryHeadSize; p < body.size(); p += kHistoryRecordSize, ++index) {
        DecodedItem& item = out.items.emplace_back();
        item.id = std::to_string(index);
        item.time = Timestamp(&body[p]);
        item.values.push_back(Float(&body[p + 4]));
    }
    return true;
}

}  // namespace

RejectCounts Rejected(Reject reason, std::uint64_t bytes) {
    RejectCounts counts;
    switch (reason) {
        case Reject::NoSync:
            counts.noSync = bytes;
            break;
        case Reject::BadLength:
            counts.badLength = bytes;
            break;
        case Reject::BadCrc:
            counts.badCrc = bytes;
            break;
        case Reject::BadFormat:
            counts.badFormat = bytes;
            break;
        case Reject::None:
            break;
    }
    return counts;
}

ScanResult ScanBin(ByteSpan work) {
    using Action = ScanResult::Action;
    if (work.empty()) {
        return {};
    }
    const std::size_t sync = FindSync(work, 0);
    if (sync > 0) {
        return {Action::Skip, sync, Rejected(Reject::NoSync, sync)};
    }
    if (work.size() < kSyncSize) {
        return {};
    }
    std::size_t size = 0;
    const Candidate front = CheckAt(work, 0, size);
    if (front == Candidate::BadLength || front == Candidate::BadCrc) {
        return SkipRejected(work, front);
    }
    // A frame's span holds no other frame's start. A valid frame whose sync begins inside
    // the front's span shows the front's length byte (and, if the front is complete, its
    // CRC, matched by chance in sync-like noise) to be a lie, whether the inner frame ends
    // inside the span or beyond it. The front gives up its first byte, counted as a bad
    // CRC: the reason a complete front would get, so that neither what is taken nor why a
    // byte was dropped depends on how the bytes were cut into reads; the next call goes on
    // from the next byte. While an inner candidate cannot be judged yet, a complete front
    // waits for it. (A sync that would begin in the front's last two bytes lies mostly
    // outside it and is no start inside the span.)
    const std::size_t span = size > 0 ? size : work.size();
    bool undecided = false;
    for (std::size_t at = FindSync(work, 1); at + kSyncSize <= std::min(span, work.size());
         at = FindSync(work, at + 1)) {
        std::size_t inner = 0;
        const Candidate candidate = CheckAt(work, at, inner);
        if (candidate == Candidate::Valid) {
            return {Action::Skip, 1, Rejected(Reject::BadCrc, 1)};
        }
        undecided = undecided || candidate == Candidate::Incomplete;
    }
    if (front == Candidate::Valid && !undecided) {
        return {Action::Frame, size, {}};
    }
    return {};
}

bool DecodeBin(ByteSpan frame, DecodedFrame& out) {
    out.Clear();
    if (frame.size() < kBinMinFrame || frame.size() > kBinMaxFrame || FindSync(frame, 0) != 0) {
        return false;
    }
    std::size_t size = 0;
    if (CheckAt(frame, 0, size) != Candidate::Valid || size != frame.size()) {
        return false;
    }
    out.protocol = "BIN";
    out.station = std::to_string(U16(&frame[kStationOffset]));
    out.function = frame[kFunctionOffset];
    const ByteSpan body = frame.subspan(kHeaderSize, frame.size() - kHeaderSize - kCrcSize);
    bool decoded = true;
    switch (frame[kFunctionOffset]) {
        case kSelfReport:
            decoded = DecodeSelfReport(body, out);
            break;
        case kWindReport:
            decoded = DecodeWindReport(body, out);
            break;
        case kHourlyHistory:
            decoded = DecodeHourlyHistory(body, out);
            break;
        default:
            out.kind = "raw";
            break;
    }
    if (!decoded) {
        return false;
    }
    out.bytes.assign(frame.begin(), frame.end());
    return true;
}

std::optional<DecodedFrame> DecodeBin(ByteSpan frame) {
    DecodedFrame out;
    if (!DecodeBin(frame, out)) {
        return std::nullopt;
    }
    return out;
}

void RepairBinCrc(std::span<std::uint8_t> frame) {
    if (frame.size() < kCrcSize) {
        return;
    }
    const std::size_t at = frame.size() - kCrcSize;
    const std::uint16_t crc = wire::Crc16Arc(frame.data(), at);
    frame[at] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[at + 1] = static_cast<std::uint8_t>(crc >> 8);
}

}  // namespace hostproto
