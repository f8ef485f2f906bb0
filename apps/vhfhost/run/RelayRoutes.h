#pragma once
// The relay routes of a run ([[relay]]): a frame decoded on a route's first channel, of
// a station and kind the route takes, is queued as a relay item on its second channel,
// whose relay protocols make the relay frame its radio sends. Relay frames written or
// failed are counted per channel from the channel's message lines.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/vhfhost/config/Config.h"
#include "host/AcqThread.h"
#include "host/protocols/Decoded.h"

namespace vhfhost {

class ChannelSet;

class RelayRoutes {
public:
    // Takes the routes of `config` and the channels now running. Before channels stop,
    // Clear() (a route must not reach a channel that is gone).
    void Set(const HostConfig& config, ChannelSet& channels);
    void Clear();

    // A frame decoded on `frame.channel`, on that channel's thread.
    void Take(const hostproto::DecodedFrame& frame);
    // Queues bytes to send on a channel as a relay item (the broker's relay topic); false
    // when the channel is not running or the bytes are too many.
    bool Send(int channel, std::string_view station, std::span<const std::uint8_t> bytes);

    // Relay items queued so far, on every channel.
    std::uint64_t Queued() const { return m_queued.load(std::memory_order_relaxed); }

private:
    struct Route {
        RelayConfig config;
        CZELAcqThread* to = nullptr;
    };
    static bool Takes(const RelayConfig& route, const hostproto::DecodedFrame& frame);
    void Queue(CZELAcqThread& to, std::string_view station, std::span<const std::uint8_t> bytes);

    // Taken per relayed frame by the channel that heard it, and by a reload.
    std::mutex m_mutex;
    std::vector<Route> m_routes;
    std::map<int, CZELAcqThread*> m_channels;
    std::atomic<bool> m_hasRoutes{false};  // read first: no routes, no lock per frame
    std::atomic<std::uint64_t> m_queued{0};
};

}  // namespace vhfhost
