#pragma once
// The binary protocol's scanning pieces shared by the frame checks (BinFrame.cpp) and the
// rejection batch (BinResync.cpp). Internal to the host's protocols.

#include <cstddef>
#include <cstdint>

#include "host/protocols/Frames.h"
#include "wire/BinFrame.h"

namespace hostproto::binscan {

inline constexpr auto kMinLengthByte =
    static_cast<std::uint8_t>(wire::bin::kMinFrame - wire::bin::kLengthBias);

inline std::uint16_t U16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// The first full sync at or after `from`, else the start of a sync prefix that runs to the
// end of the bytes, else their size.
std::size_t FindSync(ByteSpan w, std::size_t from);

enum class Candidate { Valid, Incomplete, BadLength, BadCrc };

// Judges the frame that a sync at `at` announces; `size` gets its length.
Candidate CheckAt(ByteSpan w, std::size_t at, std::size_t& size);

// How far a rejection batch scans, and so how much one call may work.
inline constexpr std::size_t kBatchWindow = 4096;

// The front of w was rejected as `front`. Dropping one byte and scanning again would cost
// a CRC over up to 257 bytes per byte dropped, which sync-like noise (runs of 7E) makes
// the common case. So the scan goes on through the candidates that follow, within
// kBatchWindow, and skips everything up to the first one that is not rejected: the same
// bytes are skipped, and the same frames found, as one byte at a time would.
ScanResult SkipRejected(ByteSpan w, Candidate front);

}  // namespace hostproto::binscan
