#include "apps/vhfhost/output/StdoutSink.h"

#include "apps/vhfhost/format/FrameJson.h"

namespace vhfhost {

void StdoutSink::Format(std::string& out, const hostproto::DecodedFrame& frame,
                        std::int64_t receivedMs) {
    if (m_format == FrameFormat::Json) {
        AppendFrameJson(out, frame, receivedMs);
    } else {
        out += FrameToText(frame);
    }
}

void StdoutSink::Write(std::span<const std::string> chunks, std::span<const std::size_t> ends) {
    const std::size_t written = m_output.WriteFrames(chunks, ends);
    m_lost.fetch_add(ends.size() - written, std::memory_order_release);
}

}  // namespace vhfhost
