#pragma once
// The output stage's sink for stdout, apart from Output so that the stage and the
// program's streams do not know each other both ways.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/output/OutputStage.h"

namespace vhfhost {

// The output stage's sink for stdout: JSON Lines or text lines, a batch a write where it fits.
class StdoutSink : public LineSink {
public:
    StdoutSink(Output& output, FrameFormat format) : m_output(output), m_format(format) {}
    void Format(std::string& out, const hostproto::DecodedFrame& frame,
                std::int64_t receivedMs) override;
    LineWrite Write(std::span<const std::string> chunks, std::span<const std::size_t> ends,
                    std::size_t from, bool wait) override;
    void StopBy(std::chrono::steady_clock::time_point deadline) override {
        m_output.StopBy(deadline);
    }
    std::chrono::steady_clock::time_point LastWrote() const override {
        return m_output.LastWrote();
    }
    // Frames that did not reach stdout: it broke, or was full when the program stopped.
    std::uint64_t Lost() const { return m_lost.load(std::memory_order_acquire); }

private:
    Output& m_output;
    FrameFormat m_format;
    std::atomic<std::uint64_t> m_lost{0};
};

}  // namespace vhfhost
