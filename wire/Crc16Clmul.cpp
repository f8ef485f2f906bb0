// CRC-16/ARC by carry-less-multiply folding. The message is read as 128-bit blocks (the
// first byte's lowest bit is the highest degree); eight running remainders are folded
// forward eight blocks at a time, then every block still open is moved to the end in one
// step, and the last 128 bits are reduced to 16 by one fold and a Barrett reduction.
// Constants come from wire/Crc16Poly.h.

#include "wire/Crc16.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "wire/Crc16Poly.h"

namespace wire {
namespace {

constexpr crcpoly::ClmulConstants kC = crcpoly::MakeClmulConstants();

// Below this a fold setup costs more than the table loop.
constexpr std::size_t kMinClmulBytes = 16;
// Running remainders: enough to keep the multiplier busy while each waits for its last
// product.
constexpr std::size_t kLanes = 8;
static_assert(2 * kLanes - 1 <= crcpoly::kMaxFoldBlocks, "the last step folds up to 15 blocks");

// kShiftMask + h, loaded as 16 bytes, shuffles the first h bytes of a block to its end and
// zeroes the rest: leading zero bytes do not change a CRC that starts at zero.
constexpr std::uint8_t kShiftMask[32] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

#define VZ_CLMUL [[gnu::target("pclmul,sse4.1"), gnu::always_inline]] inline

VZ_CLMUL __m128i Load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

VZ_CLMUL __m128i Set(std::uint64_t hi, std::uint64_t lo) {
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// x moved forward by `blocks` blocks (0: x itself).
VZ_CLMUL __m128i FoldBy(__m128i x, std::size_t blocks) {
    if (blocks == 0) {
        return x;
    }
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kC.fold[blocks]));
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// The CRC of a message whose remainder so far is the block x and that ends there.
VZ_CLMUL std::uint16_t Reduce(__m128i x) {
    // 128 -> 64 bits: degrees 127..80 times x^80 mod P, 79..64 times x^64 mod P, plus the
    // high half as it is; both products fit below x^64.
    const __m128i k = Set(kC.reduce64, kC.reduce80);
    const __m128i top = _mm_and_si128(x, Set(0, 0x0000FFFFFFFFFFFFu));
    const __m128i next = _mm_srli_epi64(x, 48);
    const __m128i z = _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(top, k, 0x00), _mm_clmulepi64_si128(next, k, 0x10)),
        _mm_srli_si128(x, 8));
    // Barrett: the low 16 bits of the quotient of z * x^16 by P, then the remainder, which
    // is the low 16 bits of that quotient times P.
    const __m128i b = Set(kC.polyLow, kC.barrettMu);
    const __m128i t = _mm_clmulepi64_si128(z, b, 0x00);
    const __m128i q = _mm_and_si128(_mm_xor_si128(_mm_srli_epi64(z, 48), _mm_srli_epi64(t, 47)),
                                    _mm_cvtsi32_si128(0xFFFF));
    const __m128i r = _mm_clmulepi64_si128(q, b, 0x10);
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(_mm_cvtsi128_si32(r)) >> 15);
}

#undef VZ_CLMUL

}  // namespace

namespace detail {

bool ClmulSupported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

[[gnu::target("pclmul,sse4.1")]] std::uint16_t Crc16ArcClmul(const std::uint8_t* data,
                                                             std::size_t count, std::uint16_t crc) {
    // One byte ahead makes the rest a whole number of blocks after a head of 2..16 bytes,
    // so the initial value (its two bytes XORed into the first two) lies in the head.
    if (count % 16 == 1 && count > kMinClmulBytes) {
        crc = Crc16ArcSlice16(data, 1, crc);
        ++data;
        --count;
    }
    if (count < kMinClmulBytes) {
        return Crc16ArcSlice16(data, count, crc);
    }
    const std::size_t head = ((count - 1) & 15) + 1;
    const __m128i first = _mm_shuffle_epi8(_mm_xor_si128(Load(data), _mm_cvtsi32_si128(crc)),
                                           Load(kShiftMask + head));
    const std::uint8_t* p = data + head;
    std::size_t blocks = (count - head) / 16;  // after the head

    __m128i acc;
    if (blocks + 1 >= 2 * kLanes) {
        __m128i x[kLanes];
        x[0] = first;
        for (std::size_t i = 1; i < kLanes; ++i) {
            x[i] = Load(p + 16 * (i - 1));
        }
        p += 16 * (kLanes - 1);
        blocks -= kLanes - 1;
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kC.fold[kLanes]));
        while (blocks >= kLanes) {
            for (std::size_t i = 0; i < kLanes; ++i) {
                x[i] = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x[i], k, 0x00),
                                                   _mm_clmulepi64_si128(x[i], k, 0x11)),
                                     Load(p + 16 * i));
            }
            p += 16 * kLanes;
            blocks -= kLanes;
        }
        // The lanes, then the blocks left, each moved to the end at once.
        acc = FoldBy(x[kLanes - 1], blocks);
        for (std::size_t i = 0; i + 1 < kLanes; ++i) {
            acc = _mm_xor_si128(acc, FoldBy(x[i], kLanes - 1 - i + blocks));
        }
    } else {
        acc = FoldBy(first, blocks);
    }
    for (std::size_t j = 0; j < blocks; ++j) {
        acc = _mm_xor_si128(acc, FoldBy(Load(p + 16 * j), blocks - 1 - j));
    }
    return Reduce(acc);
}

}  // namespace detail
}  // namespace wire

#else  // not x86-64: the table kernel is all there is

namespace wire::detail {

bool ClmulSupported() {
    return false;
}

std::uint16_t Crc16ArcClmul(const std::uint8_t* data, std::size_t count, std::uint16_t crc) {
    return Crc16ArcSlice16(data, count, crc);
}

}  // namespace wire::detail

#endif
