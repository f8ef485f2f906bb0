#include "host/PortFactory.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "host/SerialPort.h"
#include "host/TcpPort.h"

namespace {

constexpr std::string_view kTcpScheme = "tcp://";

bool IsPortNumber(const std::string& text) {
    // At most five digits keep stoi from overflowing. 99999 gets past this test and fails the
    // range check, while 00080 passes as 80.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return false;
    }
    const int value = std::stoi(text);
    return value >= 1 && value <= 65535;
}

std::unique_ptr<CPort> MakeTcpPort(const std::string& text, std::string& error) {
    const std::string rest = text.substr(kTcpScheme.size());
    std::string host;
    std::string service;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        // The size test must precede the look at rest[close + 1]. In [::1]:4001 close is 4, so the
        // host is ::1 and the service starts at index 6.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            error = "port \"" + text + "\": expected tcp://[IPv6-ADDRESS]:PORT";
            return nullptr;
        }
        host = rest.substr(1, close - 1);
        service = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            error = "port \"" + text + "\": no port number (expected tcp://HOST:PORT)";
            return nullptr;
        }
        host = rest.substr(0, colon);
        service = rest.substr(colon + 1);
        // Splitting ::1:4001 at its last colon leaves ::1 as the host, and a colon in there means
        // the brackets were left out.
        if (host.find(':') != std::string::npos) {
            error = "port \"" + text + "\": an IPv6 address goes in brackets, tcp://[" + host +
                    "]:" + service;
            return nullptr;
        }
    }
    // Both branches meet here, so []:4001 is refused as an empty host.
    if (host.empty() || host.find_first_of("/ \t") != std::string::npos) {
        error = "port \"" + text + "\": no valid host (expected tcp://HOST:PORT)";
        return nullptr;
    }
    if (!IsPortNumber(service)) {
        error = "port \"" + text + "\": \"" + service + "\" is not a port number (1 to 65535)";
        return nullptr;
    }
    return std::make_unique<CTcpPort>(host, service);
}

}  // namespace

std::unique_ptr<CPort> MakePort(const std::string& text, int baud, std::string& error) {
    error.clear();
    if (text.empty()) {
        error = "port \"\": empty (expected a serial device path or tcp://HOST:PORT)";
        return nullptr;
    }
    if (text.starts_with(kTcpScheme)) {
        return MakeTcpPort(text, error);
    }
    if (text.find("://") != std::string::npos) {
        error = "port \"" + text + "\": unknown scheme (only tcp:// is supported)";
        return nullptr;
    }
    if (!CSerialPort::IsSupportedBaud(baud)) {
        error = "port \"" + text + "\": unsupported baud rate " + std::to_string(baud);
        return nullptr;
    }
    return std::make_unique<CSerialPort>(text, baud);
}
