#include "apps/vhfhost/run/RelayRoutes.h"

#include <algorithm>

#include "apps/vhfhost/run/Channels.h"
#include "host/HostSide.h"
#include "host/protocols/Relay.h"

namespace vhfhost {

void RelayRoutes::Set(const HostConfig& config, ChannelSet& channels) {
    std::vector<Route> routes;
    std::map<int, CZELAcqThread*> running;
    for (const ChannelConfig& c : config.channels) {
        if (CZELAcqThread* thread = channels.Find(c.number)) {
            running[c.number] = thread;
        }
    }
    for (const RelayConfig& r : config.relays) {
        const auto to = running.find(r.to);
        if (to != running.end()) {
            routes.push_back(Route{r, to->second});
        }
    }
    std::scoped_lock lock(m_mutex);
    m_routes = std::move(routes);
    m_channels = std::move(running);
    m_hasRoutes.store(!m_routes.empty(), std::memory_order_release);
}

void RelayRoutes::Clear() {
    std::scoped_lock lock(m_mutex);
    m_routes.clear();
    m_channels.clear();
    m_hasRoutes.store(false, std::memory_order_release);
}

bool RelayRoutes::Takes(const RelayConfig& route, const hostproto::DecodedFrame& frame) {
    const auto listed = [](const std::vector<std::string>& list, const std::string& value) {
        return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
    };
    return route.from == frame.channel && listed(route.stations, frame.station) &&
           listed(route.kinds, frame.kind);
}

void RelayRoutes::Queue(CZELAcqThread& to, std::string_view station,
                        std::span<const std::uint8_t> bytes) {
    const std::vector<std::uint8_t> item = hostproto::MakeRelayItem(station, bytes);
    if (!item.empty()) {
        host::Side(to).QueueRelayItem(item.data(), item.size());
        m_queued.fetch_add(1, std::memory_order_relaxed);
    }
}

void RelayRoutes::Take(const hostproto::DecodedFrame& frame) {
    if (!m_hasRoutes.load(std::memory_order_acquire)) {
        return;
    }
    std::scoped_lock lock(m_mutex);
    for (const Route& route : m_routes) {
        if (Takes(route.config, frame)) {
            Queue(*route.to, frame.station, frame.bytes);
        }
    }
}

bool RelayRoutes::Send(int channel, std::string_view station, std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > hostproto::kRelayMaxBytes ||
        station.size() > hostproto::kRelayMaxStation) {
        return false;
    }
    std::scoped_lock lock(m_mutex);
    const auto to = m_channels.find(channel);
    if (to == m_channels.end()) {
        return false;
    }
    Queue(*to->second, station, bytes);
    return true;
}

}  // namespace vhfhost
