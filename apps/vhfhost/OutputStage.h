#pragma once
// Between the channels and the sinks. A channel hands each decoded frame over and goes
// on; every sink has a bounded queue and a thread of its own that hands it what is
// queued, in batches, in the order the frames came (so per channel in decoding order).
// A sink that stalls holds up only its own queue.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/vhfhost/FrameRecord.h"
#include "apps/vhfhost/Output.h"

namespace vhfhost {

struct SinkOptions {
    std::string name;          // in notes: "stdout", "store"
    std::size_t bound = 8192;  // frames queued at most
    // A full queue drops the frame and counts it (for a sink whose reader may stall, such
    // as stdout), or makes the channel wait for room (for a sink that must see every
    // frame; give it a bound it does not reach while it keeps pace).
    enum class WhenFull { Drop, Wait };
    WhenFull whenFull = WhenFull::Drop;
};

class OutputStage {
public:
    // Notes about dropped frames go to `output`.
    explicit OutputStage(Output& output);
    ~OutputStage();
    OutputStage(const OutputStage&) = delete;
    OutputStage& operator=(const OutputStage&) = delete;

    // Puts a sink behind the stage and starts its thread. Add every sink before the first
    // frame is submitted; the sink must outlive the stage (or its Stop).
    void AddSink(RecordSink& sink, SinkOptions options);
    // A decoded frame, from any channel's thread: copied into each sink's queue.
    void Submit(const hostproto::DecodedFrame& frame, std::int64_t receivedMs);
    // Ends every sink's thread once it has handed on what is queued; a sink that is held
    // up is told to give up after `patience`. Safe to call twice.
    void Stop(std::chrono::milliseconds patience);

    // Frames a sink's full queue dropped so far.
    std::uint64_t Dropped(const std::string& name) const;

private:
    struct Lane;
    void Drain(Lane& lane);

    Output& m_output;
    std::vector<std::unique_ptr<Lane>> m_lanes;
};

}  // namespace vhfhost
