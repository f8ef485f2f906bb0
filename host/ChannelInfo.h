#pragma once
// The host's registry of channel types: each module registers the types it supplies,
// with a factory that makes a channel thread object.

#include <string>

#include "platform/Object.h"

class CZELAcqThread;

// The registry's declared type for a factory: a generic procedure address.
using FARPROC = int (*)();
// What a channel factory really is: parent window in, new thread object out.
using ChannelFactory = CZELAcqThread* (*)(CWnd* parent);

// The host finds and makes channels of a registered type through host/HostSide.h.
class CChannelInfo {
public:
    static void Register(std::string type, int flags, std::string text, std::string label,
                         FARPROC factory);
    static void Unregister(std::string type);
};
