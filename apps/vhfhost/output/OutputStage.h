#pragma once
// Between the channels and the sinks. A channel hands each decoded frame over and goes
// on; every sink has a bounded queue and a thread of its own that hands it what is
// queued, in batches, in the order the frames came (so per channel in decoding order).
// A sink that stalls holds up only its own queue. A record sink gets copies of the
// frames; a line sink gets text, each frame formatted on the thread that hands it over,
// so that formatting runs on all the channels' threads at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "apps/vhfhost/format/FrameRecord.h"

namespace vhfhost {

class Output;
struct PendingLines;

struct SinkOptions {
    std::string name;          // in notes: "stdout", "store"
    std::size_t bound = 8192;  // frames queued at most
    // A full queue drops the frame and counts it (for a sink whose reader may stall, such
    // as stdout), or makes the channel wait for room (for a sink that must see every
    // frame; give it a bound it does not reach while it keeps pace).
    enum class WhenFull { Drop, Wait };
    WhenFull whenFull = WhenFull::Drop;
};

// A sink of text lines, one a frame.
class LineSink {
public:
    virtual ~LineSink() = default;
    // Appends the frame's line, without a newline. Called on many threads at once.
    virtual void Format(std::string& out, const hostproto::DecodedFrame& frame,
                        std::int64_t receivedMs) = 0;
    // Whole lines on the sink's thread, in chunks of whole lines; ends[i] is the end of
    // line i, newline included, counted over the chunks one after another.
    virtual void Write(std::span<const std::string> chunks, std::span<const std::size_t> ends) = 0;
    // As RecordSink::StopBy.
    virtual void StopBy(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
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
    void AddLineSink(LineSink& sink, SinkOptions options);
    // A decoded frame, from any channel's thread: copied into each record sink's queue,
    // and formatted for each line sink into lines the thread holds until its Flush.
    void Submit(const hostproto::DecodedFrame& frame, std::int64_t receivedMs);
    // Hands on what this thread submitted: a channel calls it at the end of each pass,
    // so the frames of a pass go out in one batch (a long pass's frames go out earlier).
    void Flush();
    // Ends every sink's thread once it has handed on what is queued; a sink that is held
    // up is told to give up after `patience`. Safe to call twice.
    void Stop(std::chrono::milliseconds patience);

    // Frames a sink's full queue dropped so far.
    std::uint64_t Dropped(const std::string& name) const;

private:
    struct Lane;
    void Start(std::unique_ptr<Lane> lane);
    // True when the lane's queue has room for one more frame (after waiting, for a lane
    // that waits); else the frame is counted as dropped.
    static bool MakeRoom(Lane& lane, std::unique_lock<std::mutex>& lock);
    // Moves a thread's lines into the lane, as many as it has room for.
    static void HandOver(Lane& lane, PendingLines& pending);
    void Drain(Lane& lane);

    Output& m_output;
    std::vector<std::unique_ptr<Lane>> m_lanes;
};

}  // namespace vhfhost
