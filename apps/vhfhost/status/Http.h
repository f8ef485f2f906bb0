#pragma once
// The status endpoint: /metrics (Prometheus text), /status (JSON) and / (the status page),
// served from the counters on threads of its own. A channel never waits for it. Every
// connection is bounded in time and bytes, a few workers serve them, a short queue holds
// the next ones, and a connection beyond that is answered 503 at once and closed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/vhfhost/config/ListenAddress.h"
#include "apps/vhfhost/status/Counters.h"

namespace vhfhost {

struct HttpLimits {
    int workers = 2;           // threads that serve connections
    int queued = 16;           // accepted connections waiting for a worker
    int connectionMs = 10000;  // the whole life of a connection: request and response
    int requestBytes = 16384;  // request line, headers and body together
};

class StatusServer {
public:
    StatusServer(const HostCounters& counters, HttpLimits limits = {});
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Binds and starts serving; false, with `error`, when the address cannot be bound.
    bool Start(const ListenAddress& address, std::string& error);
    // Stops accepting, ends every connection and joins the threads. Safe to call twice.
    void Stop();
    // The port bound (the one chosen when 0 was asked for).
    int Port() const { return m_port; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

}  // namespace vhfhost
