#pragma once
// Between the channels and the sinks. Every channel has an inlet of its own: it copies
// (for a record sink) or formats (for a line sink) each decoded frame into the inlet's
// own buffers, touching nothing another channel touches, and hands the pass's frames to
// each sink's queue at once at the end of its pass. Every sink has a bounded queue and a
// thread of its own that hands it what is queued, in batches, in the order the passes
// came (so per channel in decoding order). A sink that stalls holds up only its own
// queue; formatting runs on all the channels' threads at once.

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
    class Inlet;
    // A channel's way in, used by one thread at a time. Make it once every sink is added;
    // it must not outlive the stage.
    std::unique_ptr<Inlet> Open();
    // Ends every sink's thread once it has handed on what is queued; a sink that is held
    // up is told to give up after `patience`. Safe to call twice.
    void Stop(std::chrono::milliseconds patience);

    // Frames a sink's full queue dropped so far.
    std::uint64_t Dropped(const std::string& name) const;

private:
    struct Lane;
    struct Pending;
    void Start(std::unique_ptr<Lane> lane);
    // How many of `count` frames the lane takes now (after waiting for room, for a lane
    // that waits); the rest are counted as dropped.
    static std::size_t Room(Lane& lane, std::unique_lock<std::mutex>& lock, std::size_t count);
    // How many of `count` frames that have room an inlet may queue in the lane's round:
    // its share of the bound, for a lane that drops (under the lane's lock).
    static std::size_t Share(Lane& lane, Pending& pending, std::size_t count);
    // Moves an inlet's frames into the lane, as many as it has room for, and wakes the
    // sink's thread if it sleeps.
    static void HandOver(Lane& lane, Pending& pending);
    void Drain(Lane& lane);

    Output& m_output;
    std::vector<std::unique_ptr<Lane>> m_lanes;
};

class OutputStage::Inlet {
public:
    ~Inlet();
    Inlet(const Inlet&) = delete;
    Inlet& operator=(const Inlet&) = delete;

    // A decoded frame: copied for each record sink, formatted for each line sink, and
    // held until Flush (or until the inlet holds a hand-over's worth).
    void Submit(const hostproto::DecodedFrame& frame, std::int64_t receivedMs);
    // Hands on what was submitted: a channel calls it at the end of each pass, so the
    // frames of a pass go out in one batch.
    void Flush();

private:
    friend class OutputStage;
    explicit Inlet(const std::vector<std::unique_ptr<Lane>>& lanes);
    std::vector<std::unique_ptr<Pending>> m_pending;  // one a sink, in the stage's order
};

}  // namespace vhfhost
