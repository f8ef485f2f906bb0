#pragma once
// Bytes as uppercase hex, two digits a byte and no separators: the form of every frame the
// program shows (JSON lines, text lines, the status page).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace vhfhost {

// The two digits of every byte value, so that a byte is one two-character copy.
inline constexpr std::array<char, 512> kHexPairs = [] {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::array<char, 512> pairs{};
    for (std::size_t b = 0; b < 256; ++b) {
        pairs[2 * b] = kHex[b >> 4];
        pairs[2 * b + 1] = kHex[b & 0x0F];
    }
    return pairs;
}();

inline void AppendHex(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t at = out.size();
    out.resize(at + bytes.size() * 2);
    char* to = out.data() + at;
    for (const std::uint8_t b : bytes) {
        std::memcpy(to, &kHexPairs[2 * std::size_t{b}], 2);
        to += 2;
    }
}

}  // namespace vhfhost
