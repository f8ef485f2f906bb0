#pragma once
// What a run shows of itself: the channels' counters, the status line and, when asked
// for, the status endpoint.

#include <memory>
#include <string>

#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/status/Counters.h"
#include "apps/vhfhost/status/Http.h"
#include "apps/vhfhost/status/StatusLine.h"

namespace vhfhost {

class Monitor {
public:
    // `statsSeconds` 0: a status line only on SIGUSR1.
    Monitor(Output& output, FrameFormat format, double statsSeconds);
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    HostCounters& Counters() { return m_counters; }
    const HostCounters& Counters() const { return m_counters; }
    // Starts the status line and, when `listen` is not empty, the endpoint on it. False,
    // with `error`, when the address is not valid or cannot be bound.
    bool Start(const std::string& listen, std::string& error);
    // Before Start: where /metrics and /healthz read the legs, and the users file of the
    // endpoint's basic authentication (empty: none).
    void SetLegs(LegsSource legs) { m_legs = std::move(legs); }
    void SetUsers(std::string path) { m_users = std::move(path); }
    // Before Start: TLS with this certificate chain and key (both empty: plain HTTP).
    void SetTls(std::string cert, std::string key) {
        m_cert = std::move(cert);
        m_key = std::move(key);
    }

private:
    Output& m_output;
    HostCounters m_counters;
    StatusReporter m_reporter;
    std::unique_ptr<StatusServer> m_server;
    LegsSource m_legs;
    std::string m_users;
    std::string m_cert;
    std::string m_key;
};

}  // namespace vhfhost
