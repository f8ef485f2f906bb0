#pragma once
// Where the program listens, connects and keeps its files, checked from the text alone:
// nothing here binds, connects or creates anything, so `check` and the start of a run
// refuse a setting that cannot work before any thread or port exists.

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

struct MqttUrl {
    std::string host;
    int port = 1883;
    bool tls = false;
};

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (an IPv6 host in brackets); nothing, with
// `error`, for anything else. A user or password in the url is refused (they have keys
// of their own) and never repeated in the message.
std::optional<MqttUrl> ParseMqttUrl(std::string_view url, std::string& error);

// Why a store cannot be at `path`: its folder is missing or not a folder, or the path is
// something other than a regular file. Empty when it can be opened or made there.
std::string StorePathProblem(const std::string& path);

// Why a Unix socket cannot be made at `path`: too long for a socket address, or its
// folder is missing. Empty when it can.
std::string SocketPathProblem(const std::string& path);

}  // namespace vhfhost
