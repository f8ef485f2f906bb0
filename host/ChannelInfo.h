#pragma once
// The host's registry of channel types: each module registers the types it supplies,
// with a factory that makes a channel thread object.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Object.h"

class CZELAcqThread;

// The registry's declared type for a factory: a generic procedure address.
using FARPROC = int (*)();
// What a channel factory really is: parent window in, new thread object out.
using ChannelFactory = CZELAcqThread* (*)(CWnd* parent);

class CChannelInfo {
public:
    struct Record {
        std::string type;
        int flags = 0;
        std::string text;
        std::string label;
        FARPROC factory = nullptr;
        bool operator==(const Record&) const = default;
    };
    struct Call {
        bool registered;  // false: Unregister
        Record record;    // for Unregister only `type` is set
    };

    static void Register(std::string type, int flags, std::string text, std::string label,
                         FARPROC factory);
    static void Unregister(std::string type);

    static std::optional<Record> Find(const std::string& type);
    // Makes a channel of a registered type through its factory; null when unknown.
    static std::unique_ptr<CZELAcqThread> CreateChannel(const std::string& type, CWnd* parent);

    // Every Register/Unregister call in order, and a way to start afresh, for tests.
    static std::vector<Call> Calls();
    static void Reset();
    // Called after each Register/Unregister (for tests that watch the order of calls).
    static void SetObserver(std::function<void(const Call&)> observer);
};
