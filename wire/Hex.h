#pragma once
// Bytes as uppercase hex digits, the one hex writer of the tree: frame lines, message
// lines, escapes in text and the host's BinToString all write their digits from here.
// Standard library only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace wire {

// The two digits of every byte value, so that a byte is one two-character copy.
inline constexpr std::array<char, 512> kHexPairs = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<char, 512> pairs{};
    for (std::size_t b = 0; b < 256; ++b) {
        pairs[2 * b] = kDigits[b >> 4];
        pairs[2 * b + 1] = kDigits[b & 0x0F];
    }
    return pairs;
}();

// The byte's two digits.
inline void AppendHexByte(std::string& out, std::uint8_t byte) {
    out.append(&kHexPairs[2 * std::size_t{byte}], 2);
}

// Two digits a byte, no separators.
inline void AppendHex(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t at = out.size();
    out.resize(at + bytes.size() * 2);
    char* to = out.data() + at;
    for (const std::uint8_t b : bytes) {
        std::memcpy(to, &kHexPairs[2 * std::size_t{b}], 2);
        to += 2;
    }
}

}  // namespace wire
