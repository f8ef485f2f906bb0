#pragma once
// Between the channels and the sinks. Every channel has an inlet of its own: it copies
// (for a record sink) or formats (for a line sink) each decoded frame into the inlet's
// own buffers, touching nothing another channel touches, and hands the pass's frames to
// each sink's queue at once at the end of its pass. Every sink has a bounded queue,
// handed on in batches in the order the passes came (so per channel in decoding order).
// A record sink has a thread of its own that takes its queue. A line sink is written by
// whichever thread finds it idle: a channel that hands over lines while nobody writes
// writes them itself, without waiting, so a line costs no other thread's wake-up; only
// when the sink would block does the sink's own thread take over and wait for it. A sink
// that stalls holds up only its own queue; formatting runs on all the channels' threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
    // For a lane that drops: how long a hand-over waits for room while the sink takes no
    // bytes before it drops. While the sink keeps writing, the channels go at its pace
    // (their radio bytes wait in the kernel meanwhile, a few patiences at most) instead
    // of dropping; once a hand-over gave up, the lane drops at once until the sink takes
    // its queue again, so a reader that stalls costs a channel one such wait.
    std::chrono::milliseconds patience{0};
    // For a line sink, bytes of lines queued at most, to within one hand-over: what its
    // writer takes at once, so a lane waits no longer for room than this takes to write.
    std::size_t boundBytes = SIZE_MAX;
    // For a record sink that decodes a frame's items from its bytes when it needs them:
    // a frame whose bytes give its items back is copied without them (they are most of a
    // decoded frame's memory), marked FrameRecord::itemsLeftOut.
    bool itemsFromBytes = false;
};

// How far a line sink's write got: bytes written over the chunks one after another, and
// whether the rest is given up on (the sink broke, or stayed full past its deadline).
struct LineWrite {
    std::size_t done = 0;
    bool gaveUp = false;
};

// A sink of text lines, one a frame.
class LineSink {
public:
    virtual ~LineSink() = default;
    // Appends the frame's line, without a newline. Called on many threads at once.
    virtual void Format(std::string& out, const hostproto::DecodedFrame& frame,
                        std::int64_t receivedMs) = 0;
    // Lines, in chunks of whole lines; ends[i] is the end of line i, newline included,
    // counted over the chunks one after another. Writes from byte `from` on: with `wait`,
    // until all of it went or it gives up (counting the lines not written whole as lost);
    // without, as much as goes at once. One thread at a time calls it, not always the
    // same one.
    virtual LineWrite Write(std::span<const std::string> chunks, std::span<const std::size_t> ends,
                            std::size_t from, bool wait) = 0;
    // As RecordSink::StopBy.
    virtual void StopBy(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
    // When a write last took bytes (read on any thread): a channel waits for room while
    // the sink moves.
    virtual std::chrono::steady_clock::time_point LastWrote() const {
        return std::chrono::steady_clock::time_point::min();
    }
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
    // How many of `count` frames the lane takes now, after waiting for room (for a lane
    // that waits) or for at most its patience (for one that drops); the rest are counted
    // as dropped. Under the lane's lock.
    static std::size_t Room(Lane& lane, std::unique_lock<std::mutex>& lock, Pending& pending,
                            std::size_t count);
    // How many of `count` frames fit now: the room left and, for a lane that drops, the
    // inlet's share of the bound in the lane's round once the queue is half full.
    static std::size_t Fits(Lane& lane, Pending& pending, std::size_t count);
    // Moves an inlet's frames into the lane, as many as it has room for; wakes a record
    // sink's thread if it sleeps, or writes a line sink that nobody writes.
    static void HandOver(Lane& lane, Pending& pending);
    // The same for `held` frames that `fill(slot, i)` puts into a record lane's slots.
    template <class Fill>
    static void HandOverWith(Lane& lane, Pending& pending, std::size_t held, Fill fill);
    // A record sink's thread.
    void DrainRecords(Lane& lane);
    // A line sink's thread: it writes while the sink would block.
    void DrainLines(Lane& lane);
    // The lines a thread that holds the lane's writing turn has taken, then what is queued,
    // until the queue is empty. Without `wait` (a channel's thread), it hands the turn to
    // the sink's thread once the sink would block, or after a few batches.
    static void WriteOut(Lane& lane, std::unique_lock<std::mutex>& lock, bool wait);
    // Takes the lane's queue for writing, under its lock, and begins a new round; returns
    // the frames dropped that no note has told yet.
    static std::uint64_t TakeLines(Lane& lane);

    Output& m_output;
    std::vector<std::unique_ptr<Lane>> m_lanes;
};

class OutputStage::Inlet {
public:
    ~Inlet();
    Inlet(const Inlet&) = delete;
    Inlet& operator=(const Inlet&) = delete;

    // A decoded frame: copied for each record sink, formatted for each line sink, and
    // held until Flush (or until the inlet holds a hand-over's worth). A pass's first frame
    // goes into a record sink's queue at once.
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
