#pragma once
// The anchor of the receive throughput: what a plain C loop does with received bytes to
// find binary frames (sync search, length, table CRC-16/ARC), and no more.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vzbench {

struct CFramer {
    std::uint16_t table[256];
    unsigned long frames = 0;

    CFramer() {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned crc = i;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
            }
            table[i] = static_cast<std::uint16_t>(crc);
        }
    }

    // Counts the valid frames in p[0, n); returns how many bytes it is done with (the rest,
    // a frame not yet complete, is offered again with more bytes after it).
    std::size_t Scan(const std::uint8_t* p, std::size_t n) {
        return Scan(p, n, [](const std::uint8_t*, std::size_t) {});
    }

    // The same, handing each frame found to `found(start, size)`.
    template <class Found>
    std::size_t Scan(const std::uint8_t* p, std::size_t n, Found found) {
        std::size_t i = 0;
        while (i + 4 <= n) {
            const void* hit = std::memchr(p + i, 0x7E, n - i);
            if (hit == nullptr) {
                return n;
            }
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p);
            if (i + 4 > n) {
                return i;
            }
            if (p[i + 1] != 0x7E || p[i + 2] != 0x7E) {
                ++i;
                continue;
            }
            const std::size_t size = static_cast<std::size_t>(p[i + 3]) + 4;
            if (i + size > n) {
                return i;
            }
            unsigned crc = 0;
            for (std::size_t k = i; k < i + size - 2; ++k) {
                crc = (crc >> 8) ^ table[(crc ^ p[k]) & 0xFF];
            }
            if (crc == static_cast<unsigned>(p[i + size - 2] | p[i + size - 1] << 8)) {
                ++frames;
                found(p + i, size);
                i += size;
            } else {
                ++i;
            }
        }
        return i;
    }
};

}  // namespace vzbench
