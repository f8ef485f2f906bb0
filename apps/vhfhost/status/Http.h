#pragma once
// The status endpoint: /metrics (Prometheus text), /status (JSON), /healthz and / (the
// status page), served from the counters on threads of its own. A channel never waits
// for it. One thread accepts connections and reads their request heads side by side,
// each within a deadline, so clients that send slowly hold no worker; a few workers answer
// complete requests. What cannot work is answered at once: 405 for a method other than
// GET (without reading a body), 414 for a long request line, 431 for long headers, 408
// for a head too slow, 503 when every slot is taken. With a certificate, it speaks TLS
// only; the handshake is part of the head's deadline.

#include <memory>
#include <string>

#include "apps/vhfhost/config/ListenAddress.h"
#include "apps/vhfhost/status/Counters.h"
#include "apps/vhfhost/status/Health.h"

namespace vhfhost {

struct HttpLimits {
    int workers = 2;      // threads that answer requests
    int queued = 16;      // complete requests waiting for a worker
    int reading = 64;     // connections whose request head is being read
    int headMs = 2000;    // from the connection to the end of its request head
    int answerMs = 5000;  // from the end of the head to the end of the answer
    int requestLineBytes = 4096;
    int headBytes = 8192;      // request line and headers
    int requestBytes = 16384;  // head and body together
};

class StatusServer {
public:
    StatusServer(const HostCounters& counters, HttpLimits limits = {});
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Where /metrics and /healthz read the store, the broker and stdout; before Start.
    void SetLegs(LegsSource legs);
    // Basic authentication against a file of "name:bcrypt-hash" lines; before Start.
    // False, with `error`, when the file cannot be read or holds no user.
    bool SetUsers(const std::string& path, std::string& error);
    // TLS with this certificate chain and key (PEM files); before Start. False, with
    // `error`, when they cannot be read or do not match.
    bool SetTls(const std::string& cert, const std::string& key, std::string& error);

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

// Whether `password` matches a crypt(3) hash such as bcrypt's "$2b$...".
bool PasswordMatches(const std::string& password, const std::string& hash);

}  // namespace vhfhost
