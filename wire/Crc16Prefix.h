#pragma once
// CRCs of many stretches of one byte span at the cost of one pass over it. For CRC-16/ARC
// (init 0, no final XOR) the CRC of w[i..j) is R(j) ^ Z(j - i, R(i)), where R(k) is the
// register after w[0..k) and Z(m, c) is the register c run through m zero bytes. Z is
// linear in c, so it is two table look-ups per block of zeros.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wire {

// The register c run through m zero bytes; m at most kMaxCrc16Zeros.
inline constexpr std::size_t kMaxCrc16Zeros = 16 * 16 + 15;
std::uint16_t Crc16ArcZeros(std::size_t m, std::uint16_t c);

// The registers after the prefixes of a span, worked out as far as they are asked for, up
// to `Capacity` bytes. Left uninitialised until written: most users ask for few of them.
template <std::size_t Capacity>
class CCrc16Prefixes {
public:
    explicit CCrc16Prefixes(std::span<const std::uint8_t> bytes) : m_bytes(bytes) { m_regs[0] = 0; }

    static constexpr std::size_t kCapacity = Capacity;

    // How far the registers have been worked out.
    std::size_t Extent() const { return m_size; }

    // The register after the first k bytes; k within the span and the capacity.
    std::uint16_t At(std::size_t k) {
        std::size_t n = m_size;
        std::uint16_t c = m_regs[n];
        while (n < k) {
            c = Step(c, m_bytes[n]);
            m_regs[++n] = c;
        }
        m_size = n;
        return m_regs[k];
    }

    // The CRC of bytes [from, to); to - from at most kMaxCrc16Zeros.
    std::uint16_t Of(std::size_t from, std::size_t to) {
        return static_cast<std::uint16_t>(At(to) ^ Crc16ArcZeros(to - from, At(from)));
    }

private:
    static std::uint16_t Step(std::uint16_t c, std::uint8_t byte);

    std::span<const std::uint8_t> m_bytes;
    std::size_t m_size = 0;
    std::array<std::uint16_t, Capacity + 1> m_regs;
};

namespace detail {
// A byte fed into a zero register.
extern const std::array<std::uint16_t, 256> kCrc16ByteStep;
}  // namespace detail

template <std::size_t Capacity>
std::uint16_t CCrc16Prefixes<Capacity>::Step(std::uint16_t c, std::uint8_t byte) {
    return static_cast<std::uint16_t>((c >> 8) ^ detail::kCrc16ByteStep[(c ^ byte) & 0xFF]);
}

}  // namespace wire
