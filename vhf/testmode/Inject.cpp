#include "vhf/testmode/Inject.h"

#include "vhf/VHFAcq.h"

namespace vhf::testmode {

void InjectFrame(CVHFAcq& channel, std::span<const std::uint8_t> frame) {
    const int added = channel.m_arrRecv.Add(frame);
    if (added > 0) {
        // The stored copy is what the buffer holds from now on.
        channel.TraceReceived(channel.m_arrRecv.Span().last(static_cast<std::size_t>(added)));
    }
}

void InjectFrames(CVHFAcq& channel, std::span<const std::vector<std::uint8_t>> frames) {
    for (const std::vector<std::uint8_t>& frame : frames) {
        InjectFrame(channel, frame);
    }
}

}  // namespace vhf::testmode
