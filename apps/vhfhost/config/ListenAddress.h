#pragma once
// Where the status endpoint listens, as the command line and the configuration write it.

#include <optional>
#include <string>
#include <string_view>

namespace vhfhost {

struct ListenAddress {
    std::string host;  // an address (IPv6 without brackets)
    int port = 0;      // 0: any free port
};

// "PORT" or ":PORT" (loopback), "HOST:PORT", "[IPV6]:PORT", with "localhost" standing for
// the loopback address. Binding to anything but the loopback address needs the address
// written out. Nothing, with `error`, when it is not one of these.
std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string& error);
// True for 127.0.0.0/8 and ::1.
bool IsLoopback(const ListenAddress& address);

}  // namespace vhfhost
