#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "host/protocols/Frames.h"
#include "vhf/test/Crc16.h"

namespace hostproto {
namespace {

constexpr std::uint8_t kSync = 0x7E;
constexpr std::size_t kSyncSize = 3;
constexpr std::size_t kLengthOffset = 3;
constexpr std::size_t kLengthBias = 4;
constexpr std::size_t kStationOffset = 5;
constexpr std::size_t kFunctionOffset = 7;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kCrcSize = 2;
constexpr auto kMinLengthByte = static_cast<std::uint8_t>(kBinMinFrame - kLengthBias);

// Frames carry the local wall-clock time counted from 1970 as if the zone were UTC+8:
// epoch seconds of the local calendar fields plus eight hours.
constexpr std::time_t kTimestampBias = 28800;

constexpr std::uint8_t kSelfReport = 0x2A;
constexpr std::uint8_t kWindReport = 0x3A;
constexpr std::uint8_t kHourlyHistory = 0x3C;

constexpr std::size_t kTimeSize = 4;
constexpr std::size_t kSeqSize = 2;
constexpr std::size_t kMeasurementSize = 6;
constexpr std::size_t kShortWindSize = 7;
constexpr std::size_t kLongWindSize = 9;
constexpr std::array<std::uint8_t, 3> kLongWindMarker{0x08, 0x08, 0x07};
constexpr std::size_t kHistoryHeadSize = 3;  // sequence and a zero byte
constexpr std::size_t kRecordSize = 8;

// The first full sync at or after `from`, else the start of a sync prefix that runs to the
// end of the bytes, else their size.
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

enum class Candidate { Valid, Incomplete, BadLength, BadCrc };

std::uint16_t U16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
double Float(const std::uint8_t* p) {
    return std::bit_cast<float>(U32(p));
}
std::time_t Timestamp(const std::uint8_t* p) {
    return static_cast<std::time_t>(U32(p)) - kTimestampBias;
}

// Judges the frame that a sync at `at` announces; `size` gets its length.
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
    const std::uint16_t crc = vhf::Crc16Arc(w.data() + at, size - kCrcSize);
    return crc == U16(w.data() + at + size - kCrcSize) ? Candidate::Valid : Candidate::BadCrc;
}

// "0x54", or four digits for identifiers above 0xFF.
void SetHex16(std::string& text, std::uint16_t id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const int digits = id > 0xFF ? 4 : 2;
    text.assign("0x");
    for (int d = digits - 1; d >= 0; --d) {
        text += kHex[(id >> (4 * d)) & 0xF];
    }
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
        (body.size() - kHistoryHeadSize) % kRecordSize != 0) {
        return false;
    }
    out.kind = "hourly-history";
    out.sequence = U16(body.data());
    out.items.reserve((body.size() - kHistoryHeadSize) / kRecordSize);
    int index = 0;
    for (std::size_t p = kHistoryHeadSize; p < body.size(); p += kRecordSize, ++index) {
        DecodedItem& item = out.items.emplace_back();
        item.id = std::to_string(index);
        item.time = Timestamp(&body[p]);
        item.values.push_back(Float(&body[p + 4]));
    }
    return true;
}

// Dropping one byte after a rejected frame and scanning again costs a CRC over up to 257
// bytes per byte dropped, which sync-like noise (runs of 7E) makes the common case. So
// after a rejection the scan goes on in the same call, through the candidates that follow,
// and skips everything up to the first one that is not rejected: the same bytes are
// skipped, and the same frames found, as one byte at a time would. The candidates' CRCs
// come from running CRCs of the leading bytes: for init 0 and no final XOR,
// CRC(w[i..j)) = R(j) ^ Z(j-i, R(i)), where R(k) is the register after w[0..k) and
// Z(m, c) the register c run through m zero bytes (linear in c, so two table look-ups).
using ZeroTable = std::array<std::uint16_t, 512>;  // images of the low byte, then the high

constexpr ZeroTable MakeZeroTable(std::size_t zeros) {
    constexpr std::array<std::uint8_t, 256> kZeros{};
    std::array<std::uint16_t, 16> basis{};
    for (unsigned bit = 0; bit < 16; ++bit) {
        basis[bit] =
            vhf::Crc16ArcBitwise(kZeros.data(), zeros, static_cast<std::uint16_t>(1u << bit));
    }
    ZeroTable table{};
    for (unsigned v = 0; v < 256; ++v) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (v & (1u << bit)) {
                table[v] ^= basis[bit];
                table[256 + v] ^= basis[bit + 8];
            }
        }
    }
    return table;
}

struct CrcTables {
    std::array<std::uint16_t, 256> byteStep{};  // a byte fed into a zero register
    std::array<ZeroTable, 16> ones{};           // 0..15 zero bytes
    std::array<ZeroTable, 17> sixteens{};       // 0, 16, ..., 256 zero bytes
};

constexpr CrcTables MakeCrcTables() {
    CrcTables t;
    for (unsigned b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        t.byteStep[b] = vhf::Crc16ArcBitwise(&byte, 1);
    }
    for (std::size_t m = 0; m < t.ones.size(); ++m) {
        t.ones[m] = MakeZeroTable(m);
    }
    for (std::size_t m = 0; m < t.sixteens.size(); ++m) {
        t.sixteens[m] = MakeZeroTable(16 * m);
    }
    return t;
}

const CrcTables& Tables() {
    static constexpr CrcTables kTables = MakeCrcTables();
    return kTables;
}

std::uint16_t Apply(const ZeroTable& t, std::uint16_t c) {
    return static_cast<std::uint16_t>(t[c & 0xFF] ^ t[256 + (c >> 8)]);
}

std::uint16_t RunZeros(std::size_t m, std::uint16_t c) {
    return Apply(Tables().sixteens[m / 16], Apply(Tables().ones[m % 16], c));
}

// How far a rejection batch scans, and so how much a call may work.
constexpr std::size_t kBatchWindow = 4096;

class RunningCrc {
public:
    explicit RunningCrc(ByteSpan w) : m_w(w) { m_regs[0] = 0; }
    std::size_t Extent() const { return m_size; }
    // The register after w[0..k); k must not pass the buffer's end or the cap.
    std::uint16_t At(std::size_t k) {
        const auto& step = Tables().byteStep;
        const std::uint8_t* bytes = m_w.data();
        std::size_t n = m_size;
        std::uint16_t c = m_regs[n];
        while (n < k) {
            c = static_cast<std::uint16_t>((c >> 8) ^ step[(c ^ bytes[n]) & 0xFF]);
            m_regs[++n] = c;
        }
        m_size = n;
        return m_regs[k];
    }
    static constexpr std::size_t kCap = kBatchWindow + kBinMaxFrame;

private:
    ByteSpan m_w;
    std::size_t m_size = 0;
    // Written before read, up to m_size; left uninitialised because most batches end early.
    std::array<std::uint16_t, kCap + 1> m_regs;
};

void Count(RejectCounts& counts, Candidate kind) {
    if (kind == Candidate::BadLength) {
        ++counts.badLength;
    } else {
        ++counts.badCrc;
    }
}

// The front at 0 was rejected as `front`.
ScanResult SkipRejected(ByteSpan w, Candidate front) {
    RejectCounts rejected;
    Count(rejected, front);
    RunningCrc running(w);
    std::size_t pos = 1;
    while (pos < std::min(w.size(), kBatchWindow)) {
        const std::size_t at = FindSync(w, pos);
        rejected.noSync += at - pos;
        const std::size_t avail = w.size() - at;
        // Only candidates whose span the running CRCs reach are judged here; the first
        // other one is judged as the front of the next call.
        if (avail <= kLengthOffset || at > running.Extent() + kBinMaxFrame) {
            return {ScanResult::Action::Skip, at, rejected};
        }
        const std::uint8_t lengthByte = w[at + kLengthOffset];
        if (lengthByte < kMinLengthByte) {
            Count(rejected, Candidate::BadLength);
            pos = at + 1;
            continue;
        }
        const std::size_t size = lengthByte + kLengthBias;
        if (avail < size || at + size > RunningCrc::kCap) {
            return {ScanResult::Action::Skip, at, rejected};
        }
        const std::size_t end = at + size - kCrcSize;
        const std::uint16_t crc =
            static_cast<std::uint16_t>(running.At(end) ^ RunZeros(end - at, running.At(at)));
        if (crc == U16(&w[end])) {
            return {ScanResult::Action::Skip, at, rejected};
        }
        Count(rejected, Candidate::BadCrc);
        pos = at + 1;
    }
    return {ScanResult::Action::Skip, pos, rejected};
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
    // Frames do not nest. A complete, valid frame that starts inside the front's span and
    // ends within it shows the front's length byte (and, if the front is complete, its CRC,
    // matched by chance in sync-like noise) to be a lie: everything before the inner frame
    // is dropped. The rule is the same whether the front is complete or still growing, so
    // what is decoded does not depend on how the bytes were cut into reads; and it gives
    // up a chance match rather than the real frames inside it.
    const ByteSpan span = work.first(front == Candidate::Valid ? size : work.size());
    for (std::size_t at = FindSync(span, 1); at < span.size(); at = FindSync(span, at + 1)) {
        std::size_t inner = 0;
        if (CheckAt(span, at, inner) == Candidate::Valid) {
            RejectCounts rejected;
            rejected.badLength = 1;
            rejected.noSync = at - 1;
            return {Action::Skip, at, rejected};
        }
    }
    if (front == Candidate::Valid) {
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
    const std::uint16_t crc = vhf::Crc16Arc(frame.data(), at);
    frame[at] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[at + 1] = static_cast<std::uint8_t>(crc >> 8);
}

}  // namespace hostproto
