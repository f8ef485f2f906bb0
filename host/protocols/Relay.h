#pragma once
// The relay item as the host lays it out, and the relay frames the host's protocols make
// of it. An item is one heap block (host/Records.h): a header, the station it is meant
// for and the bytes to send,
//   "VZRL"  u16 station length  u16 byte count (both little-endian)  station  bytes
// so that whoever reads one knows its size from the block alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hostproto {

// Longest station text and most bytes one item carries.
inline constexpr std::size_t kRelayMaxStation = 64;
inline constexpr std::size_t kRelayMaxBytes = 4096;

// The block of an item; empty when the station or the bytes are too long.
std::vector<std::uint8_t> MakeRelayItem(std::string_view station,
                                        std::span<const std::uint8_t> bytes);

struct RelayItem {
    std::string station;
    std::span<const std::uint8_t> bytes;  // inside the block
};
// The item in a block made by MakeRelayItem; nothing for another block of at least its
// header's eight bytes.
std::optional<RelayItem> ReadRelayItem(const void* block);

}  // namespace hostproto
