/*
 * Starts the status line, then the endpoint if an address was given. The legs, users file and
 * certificate are only stored by the setters and reach the server here, before it binds, so
 * setting them after Start has no effect.
 */
#include "apps/vhfhost/status/Monitor.h"

namespace vhfhost {

Monitor::Monitor(Output& output, FrameFormat format, double statsSeconds)
    : m_output(output), m_reporter(m_counters, output, format, statsSeconds) {}

Monitor::~Monitor() {
    // The server's threads read m_counters, so they end before the members go.
    if (m_server) {
        m_server->Stop();
    }
}

bool Monitor::Start(const std::string& listen, std::string& error) {
    m_reporter.Start();
    if (listen.empty()) {
        return true;
    }
    const std::optional<ListenAddress> address = ParseListenAddress(listen, error);
    if (!address) {
        error = "--http " + error;
        return false;
    }
    m_server = std::make_unique<StatusServer>(m_counters);
    m_server->SetLegs(m_legs);
    if ((!m_users.empty() && !m_server->SetUsers(m_users, error)) ||
        (!m_cert.empty() && !m_server->SetTls(m_cert, m_key, error))) {
        // A refused login file or certificate drops the server, so nothing is served without the
        // protection asked for.
        m_server.reset();
        return false;
    }
    if (!m_server->Start(*address, error)) {
        m_server.reset();
        return false;
    }
    const bool v6 = address->host.find(':') != std::string::npos;
    m_output.Note(std::string("status on ") + (m_cert.empty() ? "http://" : "https://") +
                  (v6 ? "[" + address->host + "]" : address->host) + ":" +
                  std::to_string(m_server->Port()) + "/ (also /status, /metrics and /healthz)" +
                  (m_users.empty() ? "" : "; users of " + m_users + " only"));
    if (!IsLoopback(*address) && (m_users.empty() || m_cert.empty())) {
        m_output.Note("warning: the status endpoint on " + address->host +
                          " is open to other machines " +
                          (m_users.empty() ? "without a login ([http] users)"
                                           : "in clear text ([http] cert and key)"),
                      Priority::Warning);
    }
    return true;
}

}  // namespace vhfhost
