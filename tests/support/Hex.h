#pragma once
// Hex text to bytes, for tests and for the fuzz replay mains (which do not link GoogleTest).

#include <cstdint>
#include <string_view>
#include <vector>

namespace vztest {

// "7E 7E 01" or "7E7E01" -> bytes; anything but hex digits is passed over.
inline std::vector<std::uint8_t> FromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    int nibble = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else {
            continue;
        }
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

}  // namespace vztest
