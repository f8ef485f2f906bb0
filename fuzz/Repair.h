#pragma once
// Put right the CRCs and checksums of the frames a fuzz input announces, so that mutations
// get past them and frames (nested and overlapping ones among them) are common.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/FuzzCheck.h"
#include "host/protocols/Frames.h"

namespace vzfuzz {

// Every sync (7E 7E 7E) whose length byte announces a frame that fits gets its CRC put
// right, front to back; a later frame may overlap and spoil an earlier one, as on a radio.
inline void RepairBinFrames(std::span<std::uint8_t> stream) {
    using Action = hostproto::ScanResult::Action;
    for (std::size_t at = 0; at + 3 < stream.size(); ++at) {
        if (stream[at] != 0x7E || stream[at + 1] != 0x7E || stream[at + 2] != 0x7E) {
            continue;
        }
        const std::size_t size = static_cast<std::size_t>(stream[at + 3]) + 4;
        if (size < hostproto::kBinMinFrame || at + size > stream.size()) {
            continue;
        }
        hostproto::RepairBinCrc(stream.subspan(at, size));
        const hostproto::ScanResult scan = hostproto::ScanBin(stream.subspan(at));
        // A frame is taken whole; only a valid frame starting inside it makes it a lie (it
        // gives up its first byte), and one that may still become valid makes it wait.
        if (scan.action == Action::Skip) {
            VZ_FUZZ_CHECK(scan.count == 1);
        } else if (scan.action == Action::Frame) {
            VZ_FUZZ_CHECK(scan.count == size);
        }
    }
}

inline bool StartsTextFrameAt(std::span<const std::uint8_t> s, std::size_t at) {
    const std::size_t left = s.size() - at;
    return (left >= 3 && s[at] == 'S' && s[at + 1] == 'T' && s[at + 2] == ' ') ||
           (left >= 4 && s[at] == 0xCC && s[at + 1] == 'S' && s[at + 2] == 'T' &&
            s[at + 3] == 0xFF);
}

// Every "NN" gets the checksum characters before it put right for the bytes since the
// latest frame start before them.
inline void RepairTextFrames(std::span<std::uint8_t> stream) {
    std::size_t start = stream.size();
    for (std::size_t at = 0; at < stream.size(); ++at) {
        if (StartsTextFrameAt(stream, at)) {
            start = at;
        }
        if (start < stream.size() && at >= start + 5 && stream[at] == 'N' &&
            stream[at - 1] == 'N') {
            hostproto::RepairTextChecksum(stream.subspan(start, at + 1 - start));
            start = stream.size();
        }
    }
}

}  // namespace vzfuzz
