#pragma once
// Makes the port a configuration names.

#include <memory>
#include <string>

#include "host/Port.h"

// "tcp://HOST:PORT" is a TCP serial server (HOST a name, an IPv4 address, or an IPv6
// address in brackets: "tcp://[::1]:4001"); anything else is the path of a serial device,
// opened at `baud` (ignored for TCP). The port comes back closed. Null, with `error`
// naming the text at fault, when the text or the baud rate is not valid.
std::unique_ptr<CPort> MakePort(const std::string& text, int baud, std::string& error);
// The same checks as MakePort, making nothing.
bool CheckPortText(const std::string& text, int baud, std::string& error);
