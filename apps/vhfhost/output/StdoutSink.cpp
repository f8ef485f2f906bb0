/*
 * Turns decoded frames into labelled output and passes finished chunks on to Output, counting the
 * frames lost when it gives up.
 */
#include "apps/vhfhost/output/StdoutSink.h"

#include <algorithm>

namespace vhfhost {

void StdoutSink::Format(std::string& out, const hostproto::DecodedFrame& frame,
                        std::int64_t receivedMs) {
    thread_local FrameLabels labels;
    LabelFrame(frame, labels);
    AppendFrame(out, m_format, frame, receivedMs, &labels);
}

LineWrite StdoutSink::Write(std::span<const std::string> chunks, std::span<const std::size_t> ends,
                            std::size_t from, bool wait) {
    const Output::FramesProgress progress = m_output.WriteFrames(chunks, ends, from, wait);
    if (progress.gaveUp) {
        // Entries of ends up to done are frames that went out whole: with ends 10, 20, 30 and done
        // 25, two did and one is lost.
        const auto whole = std::upper_bound(ends.begin(), ends.end(), progress.done) - ends.begin();
        m_lost.fetch_add(ends.size() - static_cast<std::size_t>(whole), std::memory_order_release);
    }
    return {progress.done, progress.gaveUp};
}

}  // namespace vhfhost
