#pragma once
// The frame rules of the host's protocols as pure functions over bytes: where the next
// frame begins and ends in a stream, what a frame decodes to, and how to put a frame's
// CRC or checksum right after its content was changed (fuzzers and tests use that).
//
// The envelope, the CRC and the text frame's checksum and marks are in wire/; the
// decoders add what a frame must hold to be taken. A text frame starts "ST ", a BCD
// frame's first field is "ST".

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "host/protocols/Decoded.h"
#include "wire/BinFrame.h"

namespace hostproto {

using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kBinMinFrame = wire::bin::kMinFrame;
inline constexpr std::size_t kBinMaxFrame = wire::bin::kMaxFrame;
// The most bytes a binary front waits for: a complete frame waits while a frame whose sync
// begins inside it has not fully come.
inline constexpr std::size_t kBinLongestWait = 2 * kBinMaxFrame - wire::bin::kSyncSize;
// A text or BCD frame not closed within this many bytes is taken for noise. No longer than
// the newest bytes a channel keeps between passes (1000), or a frame that came in pieces
// would lose its front while it waits for its end.
inline constexpr std::size_t kTextMaxFrame = 1000;

enum class Reject { None, NoSync, BadLength, BadCrc, BadFormat };

// Bytes counted under one reason.
RejectCounts Rejected(Reject reason, std::uint64_t bytes);

// What a protocol does with the front of a work buffer.
struct ScanResult {
    enum class Action {
        Wait,   // the front holds only the start of a frame (or nothing)
        Skip,   // the first `count` bytes are not taken; `rejected` says why, byte by byte
        Frame,  // the first `count` bytes are a complete frame
    };
    Action action = Action::Wait;
    std::size_t count = 0;
    RejectCounts rejected;

    bool operator==(const ScanResult&) const = default;
};

// Never reads outside `work`; a Skip or Frame count is at least 1 and at most its size, and
// a Skip's `rejected` adds up to its count. A rejected frame start gives up exactly its
// first byte; the skip then runs on over the bytes a scan from the next byte would skip
// too, so the same frames are found as when dropping one byte per call, at less cost.
// A binary front waits for at most kBinLongestWait bytes, a text front for kTextMaxFrame.
ScanResult ScanBin(ByteSpan work);
ScanResult ScanText(ByteSpan work);

// The decoded frame, or nothing when the bytes are not exactly one valid frame (CRC or
// checksum included). The channel is left 0.
std::optional<DecodedFrame> DecodeBin(ByteSpan frame);
std::optional<DecodedFrame> DecodeText(ByteSpan frame);
// The same into `out`, which is cleared first and reused, so that a protocol decoding
// frame after frame keeps its storage. False when the bytes are not one valid frame;
// `out` then holds nothing to use.
bool DecodeBin(ByteSpan frame, DecodedFrame& out);
bool DecodeText(ByteSpan frame, DecodedFrame& out);

// Rewrites the last two bytes with the CRC of the bytes before them (nothing for fewer
// than two bytes).
void RepairBinCrc(std::span<std::uint8_t> frame);
// Rewrites the two checksum characters before the closing "NN" (the last four bytes) to
// match the bytes before them (nothing for fewer than four bytes).
void RepairTextChecksum(std::span<std::uint8_t> frame);

}  // namespace hostproto
