#include <atomic>
#include <memory>
#include <mutex>

#include "host/HostSide.h"
#include "host/Protocol.h"
#include "host/protocols/Decoded.h"
#include "host/protocols/Dispatch.h"
#include "host/protocols/Protocols.h"

namespace hostproto {
namespace {

struct AtomicCounts {
    std::atomic<std::uint64_t> noSync{0};
    std::atomic<std::uint64_t> badLength{0};
    std::atomic<std::uint64_t> badCrc{0};
    std::atomic<std::uint64_t> badFormat{0};

    RejectCounts Load() const {
        return {noSync.load(std::memory_order_relaxed), badLength.load(std::memory_order_relaxed),
                badCrc.load(std::memory_order_relaxed), badFormat.load(std::memory_order_relaxed)};
    }
    void Reset() {
        noSync.store(0, std::memory_order_relaxed);
        badLength.store(0, std::memory_order_relaxed);
        badCrc.store(0, std::memory_order_relaxed);
        badFormat.store(0, std::memory_order_relaxed);
    }
};

AtomicCounts g_binCounts;
AtomicCounts g_textCounts;

AtomicCounts& CountsOf(ProtocolId protocol) {
    return protocol == ProtocolId::Bin ? g_binCounts : g_textCounts;
}

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<const FrameSink> sink;
};

SinkSlot& Sink() {
    static SinkSlot slot;
    return slot;
}

}  // namespace

void CountRejects(ProtocolId protocol, const RejectCounts& counts) {
    AtomicCounts& total = CountsOf(protocol);
    const auto add = [](std::atomic<std::uint64_t>& to, std::uint64_t n) {
        if (n != 0) {
            to.fetch_add(n, std::memory_order_relaxed);
        }
    };
    add(total.noSync, counts.noSync);
    add(total.badLength, counts.badLength);
    add(total.badCrc, counts.badCrc);
    add(total.badFormat, counts.badFormat);
}

void DecodedFrame::Clear() {
    channel = 0;
    protocol.clear();
    station.clear();
    kind.clear();
    function.reset();
    timestamp.reset();
    sequence.reset();
    items.clear();
    bytes.clear();
}

void Deliver(const DecodedFrame& frame) {
    std::shared_ptr<const FrameSink> sink;
    {
        SinkSlot& slot = Sink();
        std::scoped_lock lock(slot.mutex);
        sink = slot.sink;
    }
    // Called outside the lock, so a sink may set another sink.
    if (sink && *sink) {
        (*sink)(frame);
    }
}

void SetFrameSink(FrameSink sink) {
    auto next = sink ? std::make_shared<const FrameSink>(std::move(sink)) : nullptr;
    SinkSlot& slot = Sink();
    std::scoped_lock lock(slot.mutex);
    slot.sink = std::move(next);
}

RejectCounts GetRejectCounts(const std::string& protocol) {
    if (protocol == "BIN") {
        return g_binCounts.Load();
    }
    if (protocol == "TEXT") {
        return g_textCounts.Load();
    }
    return {};
}

void ResetRejectCounts() {
    g_binCounts.Reset();
    g_textCounts.Reset();
}

void RegisterHostProtocols() {
    host::RegisterProtocol("BIN", [](CRTUDef*) { return std::make_unique<CBinProtocol>(); });
    host::RegisterProtocol("TEXT", [](CRTUDef*) { return std::make_unique<CTextProtocol>(); });
    host::RegisterProtocol("RAW", [](CRTUDef*) { return std::make_unique<CRawProtocol>(); });
}

}  // namespace hostproto
