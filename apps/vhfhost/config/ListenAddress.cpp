#include "apps/vhfhost/config/ListenAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace vhfhost {

std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string& error) {
    ListenAddress address{"127.0.0.1", 0};
    std::string_view port = text;
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        } else if (host.find(':') != std::string_view::npos) {
            error = "\"" + std::string(text) + "\": write an IPv6 address in brackets, [::1]:PORT";
            return std::nullopt;
        }
        // No name look-up: "localhost" is the loopback address wherever the program runs.
        if (host == "localhost") {
            host = "127.0.0.1";
        }
        if (!host.empty()) {
            address.host = std::string(host);
        }
    }
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), address.port);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || address.port < 0 ||
        address.port > 65535) {
        error = "\"" + std::string(text) + "\": expected PORT or HOST:PORT, port 0 to 65535";
        return std::nullopt;
    }
    in6_addr probe{};
    if (inet_pton(AF_INET, address.host.c_str(), &probe) != 1 &&
        inet_pton(AF_INET6, address.host.c_str(), &probe) != 1) {
        error = "\"" + std::string(text) +
                "\": the host must be localhost or a numeric IPv4 or IPv6 address";
        return std::nullopt;
    }
    return address;
}

bool IsLoopback(const ListenAddress& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, address.host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace vhfhost
