#pragma once
// The `run` configuration: [[channel]] and [[rtu]] tables in TOML.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vhfhost {

struct ChannelConfig {
    int number = 0;
    std::string name;            // default "VHF<number>"
    std::string port;            // serial device path or tcp://HOST:PORT
    int baud = 9600;             // serial ports only
    std::string protocols;       // list text, default "BIN TEXT"
    std::string relayProtocols;  // list text
    int retryMinutes = 5;
    std::string param;  // the channel's parameter text
    int line = 0;       // where the table starts, for messages
};

struct RtuConfig {
    int number = 0;
    std::string name;
    std::string protocol;  // builds and describes its commands
    int channel = 0;       // channel number its commands go out on (default: the first)
};

struct HostConfig {
    std::vector<ChannelConfig> channels;
    std::vector<RtuConfig> rtus;
    std::string httpListen;  // [http] listen: where the status endpoint listens; empty: off

    const ChannelConfig* FindChannel(int number) const;
    const RtuConfig* FindRtu(int number) const;
};

// Says whether a protocol name is known; every protocol name in the file is checked.
using ProtocolCheck = std::function<bool(const std::string&)>;

// Parses and checks a configuration. On failure: nothing, and one line in `error`
// naming the file, the line and the key at fault.
std::optional<HostConfig> ParseConfig(std::string_view text, const std::string& path,
                                      const ProtocolCheck& isProtocol, std::string& error);
std::optional<HostConfig> LoadConfig(const std::string& path, const ProtocolCheck& isProtocol,
                                     std::string& error);

}  // namespace vhfhost
