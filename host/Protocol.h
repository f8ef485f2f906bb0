#pragma once
// Protocol objects: they build command bytes, make relay frames, and cut frames out of
// received bytes and decode them. Protocols are registered by name; CreateNew makes a
// new object the caller owns.

#include <cstdint>
#include <memory>
#include <string>

#include "host/ExByteArray.h"
#include "host/Records.h"

class CZELAcqThread;

class CProtocol {
public:
    virtual ~CProtocol() = default;

    // Fills bytes with a command built from param; returns its description.
    virtual std::string BuildCommand(CExByteArray& bytes, std::uint32_t param);
    // Adds to out the relay frames made of the items in `in`, leaving `in` unchanged.
    virtual std::string BuildRelayFrames(CRelayFrameList& out, const CRelayItemList& in, int n);
    // Describes command bytes for a message line.
    virtual std::string DescribeCommand(const CExByteArray& bytes);
    // Looks at the front of work without changing it. Puts the leading bytes it does not
    // take into skipped, or a complete frame made of the leading bytes into frame, or
    // leaves both as they were when the front holds only the start of a frame.
    virtual int ExtractFrame(const CExByteArray& work, CExByteArray& skipped, CExByteArray& frame);
    // Decodes and handles a frame on behalf of a channel.
    virtual int HandleFrame(const CExByteArray& frame, CZELAcqThread* thread);

    // A new protocol object for name, or null when no protocol has that name (the host
    // registers them: host/HostSide.h).
    static std::unique_ptr<CProtocol> CreateNew(const std::string& name, CRTUDef* def);

    // The bytes as text: two uppercase hex digits per byte, separated by single spaces
    // ("7E 7E 01"); the empty text for no bytes.
    static std::string BinToString(const std::uint8_t* data, int count);
};
