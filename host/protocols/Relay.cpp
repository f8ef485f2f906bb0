/*
 * Packs a station and its bytes into one self-describing block, reads such a block back, and turns
 * a list of blocks into frames to send. Writer and reader share the magic, the header size and the
 * length limits, so these must change together.
 */
#include "host/protocols/Relay.h"

#include <cstring>

#include "host/protocols/Protocols.h"

namespace hostproto {
namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'Z', 'R', 'L'};
constexpr std::size_t kHeader = sizeof kMagic + 4;

// Low byte first: 300 is stored as 2C 01. The limits checked in MakeRelayItem keep both lengths
// within 16 bits.
void PutU16(std::vector<std::uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

}  // namespace

std::vector<std::uint8_t> MakeRelayItem(std::string_view station,
                                        std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> block;
    if (station.size() > kRelayMaxStation || bytes.size() > kRelayMaxBytes) {
        return block;
    }
    block.reserve(kHeader + station.size() + bytes.size());
    block.insert(block.end(), std::begin(kMagic), std::end(kMagic));
    PutU16(block, station.size());
    PutU16(block, bytes.size());
    block.insert(block.end(), station.begin(), station.end());
    block.insert(block.end(), bytes.begin(), bytes.end());
    return block;
}

// No size is passed in, so the caller must guarantee eight readable bytes and, once the magic
// matches, as many more as the two lengths announce.
std::optional<RelayItem> ReadRelayItem(const void* block) {
    if (block == nullptr) {
        return std::nullopt;
    }
    const auto* p = static_cast<const std::uint8_t*>(block);
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0) {
        return std::nullopt;
    }
    const std::size_t stationSize = p[4] | (std::size_t{p[5]} << 8);
    const std::size_t byteCount = p[6] | (std::size_t{p[7]} << 8);
    if (stationSize > kRelayMaxStation || byteCount > kRelayMaxBytes) {
        return std::nullopt;
    }
    RelayItem item;
    item.station.assign(reinterpret_cast<const char*>(p + kHeader), stationSize);
    // Points into the block, which must outlive the item; the station is a copy.
    item.bytes = std::span<const std::uint8_t>(p + kHeader + stationSize, byteCount);
    return item;
}

std::string CBinProtocol::BuildRelayFrames(CRelayFrameList& out, const CRelayItemList& in, int) {
    // The repeater passes a frame on as it was heard: one relay frame of each item.
    std::size_t made = 0;
    for (const void* block : in) {
        const std::optional<RelayItem> item = ReadRelayItem(block);
        // An unreadable block or one without bytes is passed over and not counted: three items,
        // one of them empty, give "2 relay frame(s)".
        if (!item || item->bytes.empty()) {
            continue;
        }
        auto frame = std::make_unique<RelayFrame>();
        // Copied, so the frame does not depend on the block afterwards.
        frame->m_arrData.assign(item->bytes.begin(), item->bytes.end());
        frame->m_strDesc = "relay for station " + item->station + ", " +
                           std::to_string(item->bytes.size()) + " bytes";
        out.push_back(std::move(frame));
        ++made;
    }
    return std::to_string(made) + " relay frame(s)";
}

}  // namespace hostproto
