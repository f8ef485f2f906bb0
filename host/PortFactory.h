#pragma once
// Makes the port a configuration names.

#include <memory>
#include <string>

#include "host/Port.h"
#include "host/SerialPort.h"

// "tcp://HOST:PORT" is a TCP serial server (HOST a name, an IPv4 address, or an IPv6
// address in brackets: "tcp://[::1]:4001"); anything else is the path of a serial device,
// opened at `baud` (ignored for TCP). The port comes back closed. Null, with `error`
// naming the text at fault, when the text or the baud rate is not valid.
std::unique_ptr<CPort> MakePort(const std::string& text, int baud, std::string& error);
// The same with the serial line's framing and flow control (ignored for TCP).
std::unique_ptr<CPort> MakePort(const std::string& text, const SerialSettings& serial,
                                std::string& error);
// Whether MakePort would take the text and settings, without making anything; false, with
// the same `error`, when not.
bool CheckPortText(const std::string& text, const SerialSettings& serial, std::string& error);
// True for a "tcp://" port text.
bool IsTcpPortText(const std::string& text);
