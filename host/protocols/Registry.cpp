/*
 * Routes a decoded frame to one consumer: the sink of the channel whose thread received it or,
 * when there is none, a default shared by the whole process. A channel's sink travels inside an
 * output object, which Deliver recognises by its tag before using it. The default sits in a single
 * slot that is read and replaced under a mutex.
 */
#include <memory>
#include <mutex>

#include "host/HostSide.h"
#include "host/Protocol.h"
#include "host/protocols/Decoded.h"
#include "host/protocols/Dispatch.h"
#include "host/protocols/Protocols.h"

namespace hostproto {
namespace {

// A channel's own sink, owned by the channel.
class CFrameOutput final : public host::CChannelOutput {
public:
    explicit CFrameOutput(FrameSink sink) : CChannelOutput(&kKind), m_sink(std::move(sink)) {}
    void Take(const DecodedFrame& frame) const { m_sink(frame); }
    static const CFrameOutput* Of(const host::CChannelOutput* output) {
        return output != nullptr && output->Kind() == &kKind
                   ? static_cast<const CFrameOutput*>(output)
                   : nullptr;
    }

private:
    // The address is the tag, not the value: Of compares pointers before it casts, so an output of
    // another class gives null and Deliver falls back to the default sink.
    static constexpr char kKind = 0;
    const FrameSink m_sink;
};

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<const FrameSink> sink;
};

SinkSlot& Sink() {
    static SinkSlot slot;
    return slot;
}

}  // namespace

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

void Deliver(const DecodedFrame& frame, CZELAcqThread* thread) {
    if (thread != nullptr) {
        if (const CFrameOutput* own = CFrameOutput::Of(host::Side(*thread).Output())) {
            own->Take(frame);
            return;
        }
    }
    std::shared_ptr<const FrameSink> sink;
    {
        SinkSlot& slot = Sink();
        std::scoped_lock lock(slot.mutex);
        // The copied pointer keeps the function alive through the call below, even if another
        // thread replaces the default meanwhile; the old sink may therefore still receive this
        // frame.
        sink = slot.sink;
    }
    // Called outside the lock, so a sink may set another sink.
    if (sink && *sink) {
        (*sink)(frame);
    }
}

void SetFrameSink(host::CChannelSide channel, FrameSink sink) {
    // An empty function becomes a null output, so Take never calls an empty sink.
    channel.SetOutput(sink ? std::make_unique<CFrameOutput>(std::move(sink)) : nullptr);
}

void SetFrameSink(FrameSink sink) {
    auto next = sink ? std::make_shared<const FrameSink>(std::move(sink)) : nullptr;
    SinkSlot& slot = Sink();
    std::scoped_lock lock(slot.mutex);
    slot.sink = std::move(next);
}

void RegisterHostProtocols() {
    host::RegisterProtocol("BIN", [](CRTUDef*) { return std::make_unique<CBinProtocol>(); });
    host::RegisterProtocol("TEXT", [](CRTUDef*) { return std::make_unique<CTextProtocol>(); });
    host::RegisterProtocol("RAW", [](CRTUDef*) { return std::make_unique<CRawProtocol>(); });
}

}  // namespace hostproto
