#pragma once
// The `run` configuration: [[channel]] and [[rtu]] tables in TOML.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/vhfhost/config/Points.h"
#include "host/SerialPort.h"

namespace vhfhost {

// The channel type of a channel whose table names none.
inline constexpr const char* kDefaultChannelType = "VHF";

struct ChannelConfig {
    int number = 0;
    std::string type = kDefaultChannelType;  // a channel type the module registers
    std::string name;                        // default "VHF<number>"
    std::string port;                        // serial device path or tcp://HOST:PORT
    int baud = 9600;                         // serial ports only
    // The serial line's framing and flow control; serial ports only.
    int dataBits = 8;
    SerialSettings::Parity parity = SerialSettings::Parity::None;
    int stopBits = 1;
    SerialSettings::Flow flow = SerialSettings::Flow::None;
    std::string protocols;       // list text, default "BIN TEXT"
    std::string relayProtocols;  // list text
    int retryMinutes = 5;
    std::string param;     // the channel's parameter text
    std::string timezone;  // IANA name of the zone its RTUs' clocks keep; empty: the host's
    int line = 0;          // where the table starts, for messages

    // The same channel to run: every setting equal (where the table stands aside).
    bool SameSettings(const ChannelConfig& other) const;
    SerialSettings Serial() const { return {baud, dataBits, parity, stopBits, flow}; }
};

struct RtuConfig {
    int number = 0;
    std::string name;
    std::string protocol;  // builds and describes its commands
    int channel = 0;       // channel number its commands go out on (default: the first)
    std::string timezone;  // the zone its clock keeps; empty: its channel's
};

// [store]: where decoded frames are kept.
struct StoreConfig {
    std::string path;
    int line = 0;
    std::optional<std::chrono::seconds> keep;  // forwarded frames older than this go
    std::optional<std::int64_t> maxSize;       // bytes in use at most

    bool operator==(const StoreConfig&) const = default;
};

// [mqtt]: the broker the stored frames are forwarded to.
struct MqttConfig {
    std::string url;       // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
    std::string prefix;    // default vazara/<hostname>
    std::string clientId;  // default vazara-<hostname>
    int qos = 1;
    std::string user;
    std::string passwordFile;  // the password, read when the forwarder starts
    bool tls = false;          // also for an mqtts:// url
    std::string caFile;        // default: the system's CA certificates
    std::string certFile;      // client certificate and key, both or neither
    std::string keyFile;
    double rate = 0;        // messages a second at most; 0: as fast as the broker acknowledges
    bool points = false;    // also each point's last value, retained, on a topic of its own
    std::string where;      // "file:line: mqtt.url", for messages about the url
    bool commands = false;  // take commands and relay bytes from the broker

    bool operator==(const MqttConfig&) const = default;
};

// [[relay]]: frames decoded on one channel sent on over another, the way a repeater
// reaches stations out of the first radio's range.
struct RelayConfig {
    int from = 0;
    int to = 0;
    std::vector<std::string> stations;  // empty: every station
    std::vector<std::string> kinds;     // empty: every kind
    int line = 0;
};

// [control] socket: where the program takes commands from local clients.
inline constexpr const char* kDefaultControlSocket = "/run/vhfhost/control";
// The room of a Unix socket's path, its end included.
inline constexpr std::size_t kMaxControlSocketPath = 108;

struct HostConfig {
    std::vector<ChannelConfig> channels;
    std::vector<RtuConfig> rtus;
    std::vector<PointConfig> points;
    std::string httpListen;  // [http] listen: where the status endpoint listens; empty: off
    std::string httpUsers;   // [http] users: a file of "name:bcrypt-hash" lines; empty: no login
    std::string httpCert;    // [http] cert and key: TLS for the endpoint; empty: plain HTTP
    std::string httpKey;
    // Things that look wrong but do not stop the program, one line each (file, line, key).
    std::vector<std::string> warnings;
    std::optional<StoreConfig> store;
    std::optional<MqttConfig> mqtt;
    // [control] socket; none: kDefaultControlSocket; empty: no socket.
    std::optional<std::string> controlSocket;
    std::vector<RelayConfig> relays;

    const ChannelConfig* FindChannel(int number) const;
    const RtuConfig* FindRtu(int number) const;
};

// Says whether a protocol name is known; every protocol name in the file is checked.
using ProtocolCheck = std::function<bool(const std::string&)>;

// Everything a reading found wrong: each message is one line naming the file, the line
// and the key (or the word) at fault. At most kMaxConfigErrors errors are kept; the
// last one then says how many more there were.
struct ConfigProblems {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};
inline constexpr std::size_t kMaxConfigErrors = 50;

// A configuration file larger than this is refused before it is parsed.
inline constexpr std::size_t kMaxConfigBytes = 4u << 20;

// Parses and checks a configuration. On failure: nothing, and every error in `problems`.
// On success the warnings are in the configuration too. No device is opened.
std::optional<HostConfig> ParseConfig(std::string_view text, const std::string& path,
                                      const ProtocolCheck& isProtocol, ConfigProblems& problems);
// The same from a file, which must be a regular file of at most kMaxConfigBytes.
std::optional<HostConfig> LoadConfig(const std::string& path, const ProtocolCheck& isProtocol,
                                     ConfigProblems& problems);

// As above with only the first error, in `error`.
std::optional<HostConfig> ParseConfig(std::string_view text, const std::string& path,
                                      const ProtocolCheck& isProtocol, std::string& error);
std::optional<HostConfig> LoadConfig(const std::string& path, const ProtocolCheck& isProtocol,
                                     std::string& error);

}  // namespace vhfhost
