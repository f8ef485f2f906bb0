#include "apps/vhfhost/output/StdoutSink.h"

namespace vhfhost {

void StdoutSink::Format(std::string& out, const hostproto::DecodedFrame& frame,
                        std::int64_t receivedMs) {
    thread_local FrameLabels labels;
    LabelFrame(frame, labels);
    AppendFrame(out, m_format, frame, receivedMs, &labels);
}

void StdoutSink::Write(std::span<const std::string> chunks, std::span<const std::size_t> ends) {
    const std::size_t written = m_output.WriteFrames(chunks, ends);
    m_lost.fetch_add(ends.size() - written, std::memory_order_release);
}

}  // namespace vhfhost
