#include "vhf/test/Crc16.h"

namespace vhf {

std::uint16_t Crc16Arc(const std::uint8_t* data, std::size_t count, std::uint16_t crc) {
    return Crc16ArcBitwise(data, count, crc);
}

}  // namespace vhf
