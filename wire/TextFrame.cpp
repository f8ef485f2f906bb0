/*
 * Turns a byte sum into two check characters in the range 0x60 to 0x6F.
 */
#include "wire/TextFrame.h"

namespace wire::text {

std::array<std::uint8_t, 2> Checksum(std::span<const std::uint8_t> counted) {
    unsigned sum = 0;
    for (std::uint8_t b : counted) {
        sum += b;
    }
    // The outer mask turns 256 into 0 when the sum's low byte is 0, giving 0x60 0x60.
    const unsigned c = (256u - (sum & 0xFFu)) & 0xFFu;
    return {static_cast<std::uint8_t>(0x60u | (c >> 4)),
            static_cast<std::uint8_t>(0x60u | (c & 0x0Fu))};
}

}  // namespace wire::text
