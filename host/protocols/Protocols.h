#pragma once
// The host's protocol objects. RegisterHostProtocols makes them known by name; fuzzers
// and tests may also make them directly.

#include <cstdint>
#include <string>

#include "host/Protocol.h"
#include "host/Rejects.h"
#include "host/ThreadBlocks.h"
#include "host/protocols/Decoded.h"

namespace hostproto {

// The module makes a protocol object of each name every pass with bytes: their storage
// comes from the thread's blocks (host/ThreadBlocks.h).

// "BIN": the binary envelope closed by the CRC-16.
class CBinProtocol : public CProtocol, public host::CThreadBlocks {
public:
    CBinProtocol() = default;
    CBinProtocol(const CBinProtocol&) = delete;
    CBinProtocol& operator=(const CBinProtocol&) = delete;
    // Gives back the thread's decoded frame's storage if a large frame grew it.
    ~CBinProtocol() override;
    int ExtractFrame(const CExByteArray& work, CExByteArray& skipped, CExByteArray& frame) override;
    // Decodes the frame again (it may come from anywhere) and hands it to the sink.
    int HandleFrame(const CExByteArray& frame, CZELAcqThread* thread) override;
    // One relay frame of each relay item (host/protocols/Relay.h): its bytes as they are.
    std::string BuildRelayFrames(CRelayFrameList& out, const CRelayItemList& in, int n) override;

private:
    host::CRejectSlotCache m_rejects;
};

// "TEXT": text frames and their BCD variant, closed by two checksum characters and "NN".
class CTextProtocol : public CProtocol, public host::CThreadBlocks {
public:
    CTextProtocol() = default;
    CTextProtocol(const CTextProtocol&) = delete;
    CTextProtocol& operator=(const CTextProtocol&) = delete;
    ~CTextProtocol() override;
    int ExtractFrame(const CExByteArray& work, CExByteArray& skipped, CExByteArray& frame) override;
    int HandleFrame(const CExByteArray& frame, CZELAcqThread* thread) override;

private:
    host::CRejectSlotCache m_rejects;
};

// "RAW": commands whose bytes are sent as they are. It takes no received frames.
class CRawProtocol : public CProtocol, public host::CThreadBlocks {
public:
    // Leaves the bytes as they are; returns their description.
    std::string BuildCommand(CExByteArray& bytes, std::uint32_t param) override;
    // The bytes as hex ("7E 7E 01").
    std::string DescribeCommand(const CExByteArray& bytes) override;
    // Passes every byte on, so it never holds bytes back from the protocols after it.
    int ExtractFrame(const CExByteArray& work, CExByteArray& skipped, CExByteArray& frame) override;
};

}  // namespace hostproto
