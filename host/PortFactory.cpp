/*
 * Turns a configured port text into a closed port object, or into an error message that quotes the
 * text. Both MakePort overloads end in CheckPortText, which splits the texts into TCP and serial
 * ones, so a text that passes the check alone is also accepted when the port is made. TCP texts
 * are cut into host and service by ParseTcpText; other texts are taken as device paths, and there
 * the serial settings are judged instead. Nothing is opened or resolved here, so a well-formed
 * text may still name a port that fails to open.
 */
#include "host/PortFactory.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "host/SerialPort.h"
#include "host/TcpPort.h"

namespace {

constexpr std::string_view kTcpScheme = "tcp://";

// The limit of five characters comes before std::stoi, so the value is at most 99999 and the
// conversion cannot throw. Leading zeros pass ("00080" is 80); "0" and "65536" do not.
bool IsPortNumber(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return false;
    }
    const int value = std::stoi(text);
    return value >= 1 && value <= 65535;
}

struct TcpTarget {
    std::string host;
    std::string service;
};

// The text must already start with kTcpScheme, since that many characters are cut off unseen. On
// failure error is set and nothing is returned.
std::optional<TcpTarget> ParseTcpText(const std::string& text, std::string& error) {
    const std::string rest = text.substr(kTcpScheme.size());
    std::string host;
    std::string service;
    if (!rest.empty() && rest.front() == '[') {
        // For "[::1]:4001" the bracket closes at 4, so the host is the 3 characters from 1, "::1",
        // and the service starts at 6, "4001".
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            error = "port \"" + text + "\": expected tcp://[IPv6-ADDRESS]:PORT";
            return std::nullopt;
        }
        host = rest.substr(1, close - 1);
        service = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            error = "port \"" + text + "\": no port number (expected tcp://HOST:PORT)";
            return std::nullopt;
        }
        host = rest.substr(0, colon);
        service = rest.substr(colon + 1);
        // The split was at the last colon, so one left in the host means a bare IPv6 address:
        // "::1:4001" gives "::1" and "4001", and the message shows the bracketed form.
        if (host.find(':') != std::string::npos) {
            error = "port \"" + text + "\": an IPv6 address goes in brackets, tcp://[" + host +
                    "]:" + service;
            return std::nullopt;
        }
    }
    if (host.empty() || host.find_first_of("/ \t") != std::string::npos) {
        error = "port \"" + text + "\": no valid host (expected tcp://HOST:PORT)";
        return std::nullopt;
    }
    if (!IsPortNumber(service)) {
        error = "port \"" + text + "\": \"" + service + "\" is not a port number (1 to 65535)";
        return std::nullopt;
    }
    return TcpTarget{host, service};
}

}  // namespace

bool IsTcpPortText(const std::string& text) {
    return text.starts_with(kTcpScheme);
}

bool CheckPortText(const std::string& text, const SerialSettings& serial, std::string& error) {
    error.clear();
    if (text.empty()) {
        error = "port \"\": empty (expected a serial device path or tcp://HOST:PORT)";
        return false;
    }
    if (IsTcpPortText(text)) {
        return ParseTcpText(text, error).has_value();
    }
    // Without this test a mistyped scheme would pass for a device path and fail only on opening.
    if (text.find("://") != std::string::npos) {
        error = "port \"" + text + "\": unknown scheme (only tcp:// is supported)";
        return false;
    }
    if (!CSerialPort::IsSupportedBaud(serial.baud)) {
        error = "port \"" + text + "\": unsupported baud rate " + std::to_string(serial.baud);
        return false;
    }
    if (serial.dataBits < 5 || serial.dataBits > 8 ||
        (serial.stopBits != 1 && serial.stopBits != 2)) {
        error = "port \"" + text + "\": unsupported framing " + serial.Describe();
        return false;
    }
    return true;
}

std::unique_ptr<CPort> MakePort(const std::string& text, const SerialSettings& serial,
                                std::string& error) {
    if (!CheckPortText(text, serial, error)) {
        return nullptr;
    }
    if (IsTcpPortText(text)) {
        // CheckPortText has already parsed this same text, so the second parse yields a value and
        // needs no test.
        const std::optional<TcpTarget> target = ParseTcpText(text, error);
        return std::make_unique<CTcpPort>(target->host, target->service);
    }
    return std::make_unique<CSerialPort>(text, serial);
}

std::unique_ptr<CPort> MakePort(const std::string& text, int baud, std::string& error) {
    // Framing and flow control keep the defaults of SerialSettings.
    SerialSettings serial;
    serial.baud = baud;
    return MakePort(text, serial, error);
}
