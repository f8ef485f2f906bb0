#include <algorithm>

#include "host/protocols/BinScan.h"
#include "wire/Crc16Prefix.h"

namespace hostproto::binscan {
namespace {

using namespace wire::bin;

void Count(RejectCounts& counts, Candidate kind) {
    if (kind == Candidate::BadLength) {
        ++counts.badLength;
    } else {
        ++counts.badCrc;
    }
}

}  // namespace

ScanResult SkipRejected(ByteSpan w, Candidate front) {
    RejectCounts rejected;
    Count(rejected, front);
    // The candidates' CRCs come from the registers of the leading bytes.
    wire::CCrc16Prefixes<kBatchWindow + kMaxFrame> running(w);
    std::size_t pos = 1;
    while (pos < std::min(w.size(), kBatchWindow)) {
        const std::size_t at = FindSync(w, pos);
        rejected.noSync += at - pos;
        const std::size_t avail = w.size() - at;
        // Only candidates whose span the registers reach are judged here; the first other
        // one is judged as the front of the next call.
        if (avail <= kLengthOffset || at > running.Extent() + kMaxFrame) {
            return {ScanResult::Action::Skip, at, rejected};
        }
        const std::uint8_t lengthByte = w[at + kLengthOffset];
        if (lengthByte < kMinLengthByte) {
            Count(rejected, Candidate::BadLength);
            pos = at + 1;
            continue;
        }
        const std::size_t size = lengthByte + kLengthBias;
        if (avail < size || at + size > running.kCapacity) {
            return {ScanResult::Action::Skip, at, rejected};
        }
        const std::size_t end = at + size - kCrcSize;
        if (running.Of(at, end) == U16(&w[end])) {
            return {ScanResult::Action::Skip, at, rejected};
        }
        Count(rejected, Candidate::BadCrc);
        pos = at + 1;
    }
    return {ScanResult::Action::Skip, pos, rejected};
}

}  // namespace hostproto::binscan
