#pragma once
// One host protocol driven directly: ExtractFrame over a stream the way the receive pass
// drives it, HandleFrame on every frame it cuts and on the whole input, and the pure scan
// and decode functions beside them.
//
// Input: byte 0 picks the mode (bit 0 set: the harness first repairs the CRC or checksum
// of every frame the bytes announce, so that mutations get past it); the rest is the
// stream.

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "host/AcqThread.h"
#include "host/protocols/Decoded.h"
#include "host/protocols/Frames.h"
#include "host/protocols/Protocols.h"

namespace vzfuzz {

using Bytes = std::vector<std::uint8_t>;
using hostproto::ByteSpan;
using hostproto::ScanResult;

struct ProtocolRules {
    std::function<std::unique_ptr<CProtocol>()> make;
    ScanResult (*scan)(ByteSpan);
    std::optional<hostproto::DecodedFrame> (*decode)(ByteSpan);
    void (*repairAll)(std::span<std::uint8_t>);
    std::size_t maxFrame;     // the longest frame
    std::size_t longestWait;  // no longer front is ever held back waiting for more
};

inline std::optional<Bytes>& SinkSeen() {
    static std::optional<Bytes> seen;
    return seen;
}

inline int RunProtocolTarget(const ProtocolRules& rules, const std::uint8_t* data,
                             std::size_t size) {
    static const bool ready = [] {
        hostproto::SetFrameSink(
            [](const hostproto::DecodedFrame& frame) { SinkSeen() = frame.bytes; });
        return true;
    }();
    (void)ready;
    if (size < 1) {
        return 0;
    }
    const bool repair = (data[0] & 1) != 0;
    Bytes stream(data + 1, data + size);
    if (repair) {
        rules.repairAll(stream);
    }

    CZELAcqThread thread;
    thread.m_nChannel = 3;
    std::unique_ptr<CProtocol> protocol = rules.make();

    // Arbitrary bytes handed to the decoders as if they were one frame.
    const std::optional<hostproto::DecodedFrame> whole = rules.decode(stream);
    if (whole) {
        VZ_FUZZ_CHECK(whole->bytes == stream);
    }
    {
        const CExByteArray all(stream.data(), static_cast<int>(stream.size()));
        SinkSeen().reset();
        protocol->HandleFrame(all, &thread);
        VZ_FUZZ_CHECK(SinkSeen().has_value() == whole.has_value());
    }

    CExByteArray work(stream.data(), static_cast<int>(stream.size()));
    CExByteArray skipped;
    CExByteArray frame;
    std::size_t offered = 0;
    while (!work.IsEmpty()) {
        const ScanResult scan = rules.scan(work.Span());
        protocol->ExtractFrame(work, skipped, frame);
        VZ_FUZZ_CHECK(skipped.IsEmpty() || frame.IsEmpty());
        const std::size_t n = static_cast<std::size_t>(work.GetSize());
        switch (scan.action) {
            case ScanResult::Action::Wait:
                VZ_FUZZ_CHECK(skipped.IsEmpty() && frame.IsEmpty());
                VZ_FUZZ_CHECK(n < rules.longestWait);
                break;
            case ScanResult::Action::Skip:
                VZ_FUZZ_CHECK(scan.count >= 1 && scan.count <= n);
                VZ_FUZZ_CHECK(static_cast<std::size_t>(skipped.GetSize()) == scan.count);
                VZ_FUZZ_CHECK(std::memcmp(skipped.GetData(), work.GetData(), scan.count) == 0);
                break;
            case ScanResult::Action::Frame: {
                VZ_FUZZ_CHECK(scan.count >= 1 && scan.count <= n && scan.count <= rules.maxFrame);
                VZ_FUZZ_CHECK(static_cast<std::size_t>(frame.GetSize()) == scan.count);
                VZ_FUZZ_CHECK(std::memcmp(frame.GetData(), work.GetData(), scan.count) == 0);
                // A frame cut out of a stream is one whole frame on its own too, or one that
                // waits for the bytes that followed it (they showed an inner candidate to be
                // no frame).
                const ScanResult alone = rules.scan(frame.Span());
                VZ_FUZZ_CHECK(
                    (alone.action == ScanResult::Action::Frame && alone.count == scan.count) ||
                    alone.action == ScanResult::Action::Wait);
                SinkSeen().reset();
                protocol->HandleFrame(frame, &thread);
                const std::optional<hostproto::DecodedFrame> decoded = rules.decode(frame.Span());
                VZ_FUZZ_CHECK(SinkSeen().has_value() == decoded.has_value());
                if (decoded) {
                    VZ_FUZZ_CHECK(*SinkSeen() ==
                                  Bytes(frame.GetData(), frame.GetData() + frame.GetSize()));
                    VZ_FUZZ_CHECK(decoded->channel == 0);
                }
                break;
            }
        }
        if (!skipped.IsEmpty()) {
            work.Remove(0, skipped.GetSize());
            offered += static_cast<std::size_t>(skipped.GetSize());
            skipped.RemoveAll();
        } else if (!frame.IsEmpty()) {
            work.Remove(0, frame.GetSize());
            offered += static_cast<std::size_t>(frame.GetSize());
            frame.RemoveAll();
        } else {
            offered += static_cast<std::size_t>(work.GetSize());
            work.RemoveAll();
        }
    }
    VZ_FUZZ_CHECK(offered == stream.size());
    return 0;
}

}  // namespace vzfuzz
