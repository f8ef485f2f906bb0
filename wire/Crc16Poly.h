#pragma once
// Arithmetic over GF(2) for the CRC-16/ARC polynomial, at compile time, so that the
// folding kernel's constants follow from the polynomial instead of being pasted in.
//
// Polynomials are held in the usual order here: bit d is the coefficient of x^d. The
// CRC itself is reflected (bit i of the register is the coefficient of x^(15-i)), so the
// kernel's constants are these values bit-reversed and placed as its multiplies need.

#include <cstdint>

namespace wire::crcpoly {

// P(x) = x^16 + x^15 + x^2 + 1.
inline constexpr std::uint32_t kPoly = 0x18005;

// Reverses the low `bits` bits of v.
constexpr std::uint64_t Reflect(std::uint64_t v, unsigned bits) {
    std::uint64_t r = 0;
    for (unsigned i = 0; i < bits; ++i) {
        r = (r << 1) | ((v >> i) & 1u);
    }
    return r;
}

// x^n mod P.
constexpr std::uint16_t XPowMod(unsigned n) {
    std::uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000u) {
            r ^= kPoly;
        }
    }
    return static_cast<std::uint16_t>(r);
}

// The coefficients of x^0 .. x^63 of floor(x^n / P), for 16 <= n <= 80 (the quotient has
// degree n - 16; for n = 80 its x^64 coefficient is 1 and not returned).
constexpr std::uint64_t XPowDivLow64(unsigned n) {
    std::uint64_t quotient = 0;
    // The dividend's coefficients of degrees deg .. deg-16; x^n has only the top one.
    std::uint32_t window = 0x10000u;
    for (unsigned deg = n; deg >= 16; --deg) {
        if (window & 0x10000u) {
            window ^= kPoly;
            if (deg - 16 < 64) {
                quotient |= std::uint64_t{1} << (deg - 16);
            }
        }
        window <<= 1;
    }
    return quotient;
}

// Reflected constants of the carry-less-multiply kernel. A 128-bit block stands for the
// polynomial with x^127 at its lowest bit. Multiplying a 64-bit half (x^63 at bit 0) by a
// 16-bit reflected constant K lands the product 49 degrees below the block's frame, so
// moving a block forward by D bits needs K = x^(D+15) mod P for its low half and
// x^(D-49) mod P for its high half.
struct alignas(16) FoldPair {
    std::uint64_t lo;  // multiplies the block's low 64 bits (its higher degrees)
    std::uint64_t hi;  // multiplies its high 64 bits
};

constexpr FoldPair MakeFold(unsigned bits) {
    return {Reflect(XPowMod(bits + 15), 16), Reflect(XPowMod(bits - 49), 16)};
}

// The kernel folds up to this many blocks into one in a single step.
inline constexpr unsigned kMaxFoldBlocks = 15;

struct ClmulConstants {
    // fold[d] moves a block forward by d blocks of 128 bits (fold[0] is unused).
    FoldPair fold[kMaxFoldBlocks];
    // 128 -> 64 bits: the top 48 bits times x^80 mod P (placed one bit up, so that the
    // product has x^63 at bit 0) and the next 16 bits times x^64 mod P (placed 33 bits up).
    std::uint64_t reduce80;
    std::uint64_t reduce64;
    // Barrett reduction of the last 64 bits: floor(x^80 / P) without its x^64 term, with
    // x^63 at bit 0, and P without its x^16 term, reflected.
    std::uint64_t barrettMu;
    std::uint64_t polyLow;
};

constexpr ClmulConstants MakeClmulConstants() {
    ClmulConstants c{};
    for (unsigned d = 1; d < kMaxFoldBlocks; ++d) {
        c.fold[d] = MakeFold(128 * d);
    }
    c.reduce80 = Reflect(XPowMod(80), 16) << 1;
    c.reduce64 = Reflect(XPowMod(64), 16) << 33;
    c.barrettMu = Reflect(XPowDivLow64(80), 64);
    c.polyLow = Reflect(kPoly & 0xFFFFu, 16);
    return c;
}

}  // namespace wire::crcpoly
