#pragma once
// Where the program connects and keeps its files (and, from ListenAddress.h, where it
// listens), checked from the text alone:
// nothing here binds, connects or creates anything, so `check` and the start of a run
// refuse a setting that cannot work before any thread or port exists.

#include <optional>
#include <string>
#include <string_view>

#include "apps/vhfhost/config/ListenAddress.h"

namespace vhfhost {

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

}  // namespace vhfhost
