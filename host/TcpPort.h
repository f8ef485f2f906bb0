#pragma once
// A TCP client to a serial server (a network box that bridges a serial line to a port).

#include <chrono>
#include <cstdint>
#include <string>

#include "host/FdPort.h"

struct addrinfo;

class CTcpPort final : public CFdPort {
public:
    // `host`: a name, an IPv4 address or an IPv6 address (without brackets); `service`:
    // the port number as text. Connecting tries every address of the host and gives up
    // after `connectTimeout` in all.
    CTcpPort(std::string host, std::string service,
             std::chrono::milliseconds connectTimeout = std::chrono::milliseconds(2000));

    // Connects again after a loss. Fails (see LastError) when the name does not resolve
    // or no address accepts within the time allowed.
    bool Open() override;
    // `queued`: bytes sent but not yet acknowledged by the peer; `errors` is always 0.
    int State(std::uint32_t& errors, std::uint32_t& queued) override;
    // "tcp://host:port", the IPv6 address in brackets.
    std::string Describe() const override;
    // True when a connected socket's two ends are one address and port: a connect to a
    // local port nobody listens on that the kernel gave the socket itself.
    static bool ConnectedToItself(int fd);

protected:
    ssize_t ReadSome(std::uint8_t* into, std::size_t size) override;
    ssize_t WriteSome(const std::uint8_t* data, std::size_t size) override;
    bool ZeroReadIsEnd() const override { return true; }

private:
    // Connects one socket to one address within the deadline; the socket or -1.
    int ConnectOne(const addrinfo& address, std::chrono::steady_clock::time_point deadline,
                   std::string& error) const;

    std::string m_strHost;
    std::string m_strService;
    std::chrono::milliseconds m_connectTimeout;
};
