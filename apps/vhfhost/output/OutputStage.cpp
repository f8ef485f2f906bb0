#include "apps/vhfhost/output/OutputStage.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <span>
#include <utility>

#include "apps/vhfhost/output/Output.h"

namespace vhfhost {

// Lines taken from a line lane's queue for writing, and how far the write got.
struct LineBatch {
    std::vector<std::string> chunks;
    std::vector<std::size_t> ends;
    std::size_t from = 0;
    bool Empty() const { return ends.empty(); }
    std::size_t Size() const { return ends.empty() ? 0 : ends.back(); }
};

// What the hand-overs that wait for room in a lane that drops wait on: a word that changes
// whenever room may have come, and a futex to sleep on it (std::atomic's wait takes no
// deadline, and a hand-over waits with one). Not a condition variable: glibc's makes a
// signal wait for the threads an earlier broadcast woke that have not run yet, which on a
// loaded machine held the sink's writer for milliseconds a batch.
class RoomSignal {
public:
    // Under the lane's lock, before it is let go to wait.
    std::uint32_t Seen() const { return m_word.load(std::memory_order_acquire); }
    // Under the lane's lock: room may have come.
    void Change() { m_word.fetch_add(1, std::memory_order_release); }
    // Without the lane's lock: until the word is no longer `seen`, a wake, or `until`.
    void WaitUntil(std::uint32_t seen, std::chrono::steady_clock::time_point until) {
        // The steady clock is CLOCK_MONOTONIC, which an absolute futex wait takes.
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
        const timespec at{static_cast<time_t>(ns / 1'000'000'000),
                          static_cast<long>(ns % 1'000'000'000)};
        ::syscall(SYS_futex, Word(), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, &at, nullptr,
                  FUTEX_BITSET_MATCH_ANY);
    }
    // With or without the lane's lock: wakes up to `count` waiters.
    void Wake(int count) {
        ::syscall(SYS_futex, Word(), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
    }

private:
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);
    std::uint32_t* Word() { return reinterpret_cast<std::uint32_t*>(&m_word); }
    std::atomic<std::uint32_t> m_word{0};
};

struct OutputStage::Lane {
    SinkOptions options;
    Output* output = nullptr;
    RecordSink* records = nullptr;  // one of the two
    LineSink* lines = nullptr;
    std::mutex mutex;
    // A record lane: frames queued, or stopping. A line lane: the writing turn is the
    // sink's thread's, or stopping.
    std::condition_variable ready;
    // A lane that waits for room: the queue was taken away, or stopping. A lane that
    // drops: the same, through `roomSignal`.
    std::condition_variable room;
    RoomSignal roomSignal;
    // A record lane's queue. Records are reused: a frame copied into a slot used before
    // keeps the slot's storage.
    std::vector<FrameRecord> queue;
    std::size_t queued = 0;
    // A line lane's queue: the chunks of lines the threads handed over (moved, not
    // copied), the end of each line over the chunks one after another, and their size.
    std::vector<std::string> chunks;
    std::vector<std::size_t> ends;
    std::size_t bytes = 0;
    // Chunks the sink has written, emptied, for the threads to format into: their
    // storage goes round, so steady output takes no fresh memory.
    std::vector<std::string> spare;
    // A line lane's writing turn: one thread at a time writes, a channel's or the sink's
    // own, so lines go out whole and in the order they were queued. `writing` belongs to
    // whoever holds the turn.
    bool busy = false;
    bool threadTurn = false;  // the turn is the sink's thread's: the sink would block
    LineBatch writing;
    bool stopping = false;
    bool ended = false;  // the sink's thread is gone: what comes is dropped
    // The writer took the queue and woke one hand-over that waits for room; whichever
    // wakes first wakes the others.
    bool wakeWaiters = false;
    bool sleeping = false;  // a record sink's thread waits for frames: a hand-over wakes it
    // A line lane's queue is full, or an inlet's share of it taken, and a hand-over waited
    // its patience in vain: frames beyond the room are counted as dropped without being
    // formatted, until the queue is taken again.
    std::atomic<bool> stalled{false};
    std::atomic<bool> full{false};
    // For a lane that drops: each time the sink's thread takes the queue, a new round
    // begins, in which every inlet may queue its share of the bound and no more, so that
    // the channels that hand over first cannot take all the room of a sink that lags.
    // The share holds once the queue is half full: below that, an inlet queues all it has.
    std::atomic<std::uint64_t> round{0};
    std::atomic<bool> crowded{false};
    std::size_t inlets = 0;
    // For a lane that drops: hand-overs waiting for room. While one waits, one that comes
    // waits too, so that channels that keep running do not take every round's room from
    // one that waits to be woken: every hand-over that waits goes in the next round.
    std::size_t waiters = 0;
    std::uint64_t dropped = 0;
    std::uint64_t droppedUnreported = 0;
    std::thread thread;

    explicit Lane(SinkOptions o) : options(std::move(o)) {}
    std::size_t Queued() const { return records != nullptr ? queued : ends.size(); }
};

namespace {

// Record slots a record lane keeps after a batch at least (and up to twice the batch's
// frames), and spare chunks of line text kept up to 8 MiB of them, so that a burst's
// storage is given back (but storage that is reused soon is not: memory given back and
// taken again costs a page fault every 4 KiB). A record lane's batch holds a frame of
// every channel that had one within the sink's window: slots trimmed below that would be
// made again every window, the queue grown by doubling on whichever channel's thread
// found it full, which leaves each such thread's malloc arena holding the pages.
constexpr std::size_t kKeptSlots = 256;
// An inlet hands its records over at Flush, or once it holds this many (a long pass's
// frames go out while it runs).
constexpr std::size_t kHandOverRecords = 512;
// A hand-over of fewer frames is a quiet channel's: the inlet keeps no storage after it.
constexpr std::size_t kBusyPass = 8;
// What a quiet pass's text takes at first: room for a line of most frames.
constexpr std::size_t kLineRoom = 1024;

// A decoded frame into a record lane's slot: whole, or without its items when the sink
// takes them from the bytes and the bytes give them back.
void CopyDecoded(FrameRecord& to, const hostproto::DecodedFrame& frame, bool itemsFromBytes) {
    to.asDecoded = true;  // channels hand on what their protocols decoded
    to.itemsLeftOut = itemsFromBytes && !frame.bytes.empty() &&
                      (frame.protocol == "BIN" || frame.protocol == "TEXT");
    if (!to.itemsLeftOut) {
        to.frame = frame;
        return;
    }
    hostproto::DecodedFrame& f = to.frame;
    f.channel = frame.channel;
    f.protocol = frame.protocol;
    f.station = frame.station;
    f.kind = frame.kind;
    f.function = frame.function;
    f.timestamp = frame.timestamp;
    f.sequence = frame.sequence;
    f.items.clear();
    f.bytes = frame.bytes;
}

// A frame into a record lane's slot, the slot's storage kept where it fits.
void FillRecord(FrameRecord& to, const hostproto::DecodedFrame& frame, std::int64_t receivedMs,
                bool itemsFromBytes) {
    to.receivedMs = receivedMs;
    to.storeId = 0;
    to.labelled = false;
    CopyDecoded(to, frame, itemsFromBytes);
}

void NoteDropped(Output& output, const std::string& sink, std::uint64_t dropped) {
    output.Note(sink + ": " + std::to_string(dropped) +
                " frame(s) dropped while it did not keep up");
}

// An inlet hands its lines over at Flush, or once it holds this much text.
constexpr std::size_t kHandOverAt = 64 * 1024;
constexpr std::size_t kKeptChunkSize = 4 * kHandOverAt;
// Past kGrowAt, an inlet's text takes room for a hand-over and its last lines.
constexpr std::size_t kGrowAt = 8 * 1024;
constexpr std::size_t kChunkRoom = kHandOverAt + 16 * 1024;
constexpr std::size_t kKeptChunks = (8 << 20) / kHandOverAt;
// A channel's thread that writes a line lane writes at most this many batches of the
// queue (its own first) before the sink's thread takes over: a busy sink does not keep a
// channel from its radio.
constexpr int kChannelBatches = 2;
// A hand-over waits for room this many patiences at most, however the writer moves: a
// reader slower than the radios makes the lane drop, not hold a radio up for long.
constexpr int kLongestWait = 4;

}  // namespace

// What one inlet holds for one lane until it hands it over.
struct OutputStage::Pending {
    Lane* lane = nullptr;
    std::string text;  // a line lane's lines, each ended by a newline
    std::vector<std::size_t> ends;
    std::vector<FrameRecord> records;  // a record lane's frames: the first `count`
    std::size_t count = 0;
    bool submitted = false;     // a frame of this pass came (a record lane's first went on)
    std::uint64_t dropped = 0;  // frames not formatted while the lane was full
    // What it queued in the lane's round `round`, and its share of the bound then.
    std::uint64_t round = ~std::uint64_t{0};
    std::size_t taken = 0;
    std::size_t share = 0;
    std::size_t Held() const { return lane->records != nullptr ? count : ends.size(); }
    // Its share of the round is queued: what comes is dropped until the next round.
    bool ShareTaken() const {
        return taken >= share && round == lane->round.load(std::memory_order_relaxed);
    }
};

OutputStage::OutputStage(Output& output) : m_output(output) {}

OutputStage::~OutputStage() {
    Stop(std::chrono::milliseconds(0));
}

void OutputStage::AddSink(RecordSink& sink, SinkOptions options) {
    auto lane = std::make_unique<Lane>(std::move(options));
    lane->records = &sink;
    Start(std::move(lane));
}

void OutputStage::AddLineSink(LineSink& sink, SinkOptions options) {
    auto lane = std::make_unique<Lane>(std::move(options));
    lane->lines = &sink;
    Start(std::move(lane));
}

void OutputStage::Start(std::unique_ptr<Lane> lane) {
    lane->options.bound = std::max<std::size_t>(lane->options.bound, 1);
    lane->output = &m_output;
    Lane* raw = lane.get();
    m_lanes.push_back(std::move(lane));
    raw->thread = std::thread([this, raw] {
        if (raw->records != nullptr) {
            DrainRecords(*raw);
        } else {
            DrainLines(*raw);
        }
    });
}

std::unique_ptr<OutputStage::Inlet> OutputStage::Open() {
    return std::unique_ptr<Inlet>(new Inlet(m_lanes));
}

OutputStage::Inlet::Inlet(const std::vector<std::unique_ptr<Lane>>& lanes) {
    for (const std::unique_ptr<Lane>& lane : lanes) {
        m_pending.push_back(std::make_unique<Pending>());
        m_pending.back()->lane = lane.get();
        std::scoped_lock lock(lane->mutex);
        ++lane->inlets;
    }
}

OutputStage::Inlet::~Inlet() {
    Flush();
    for (const std::unique_ptr<Pending>& p : m_pending) {
        std::scoped_lock lock(p->lane->mutex);
        --p->lane->inlets;
    }
}

void OutputStage::Inlet::Submit(const hostproto::DecodedFrame& frame, std::int64_t receivedMs) {
    for (const std::unique_ptr<Pending>& p : m_pending) {
        Pending& pending = *p;
        Lane& lane = *pending.lane;
        if (lane.lines != nullptr) {
            if (lane.options.whenFull == SinkOptions::WhenFull::Drop &&
                lane.stalled.load(std::memory_order_relaxed) &&
                (lane.full.load(std::memory_order_relaxed) ||
                 (lane.crowded.load(std::memory_order_relaxed) && pending.ShareTaken()))) {
                ++pending.dropped;
                continue;
            }
            if (pending.text.size() >= kGrowAt && pending.text.capacity() < kChunkRoom) {
                // A busy pass: room for the whole hand-over at once, not doubling up to it.
                pending.text.reserve(kChunkRoom);
            } else if (pending.text.capacity() < kLineRoom) {
                // A quiet pass's line goes into a chunk the sink has written, if one is spare:
                // one made afresh each pass would stay in the malloc cache of every channel's
                // thread between its passes.
                {
                    std::scoped_lock lock(lane.mutex);
                    if (!lane.spare.empty()) {
                        pending.text = std::move(lane.spare.back());
                        lane.spare.pop_back();
                    }
                }
                if (pending.text.capacity() < kLineRoom) {
                    pending.text.reserve(kLineRoom);  // one allocation for the pass's line
                }
            }
            lane.lines->Format(pending.text, frame, receivedMs);
            pending.text += '\n';
            pending.ends.push_back(pending.text.size());
            if (pending.text.size() >= kHandOverAt) {
                HandOver(lane, pending);
            }
            continue;
        }
        if (!pending.submitted) {
            // A pass's first frame goes straight into a slot of the lane's queue, whose
            // storage the lane keeps: a quiet channel's pass (one frame) then neither holds
            // a record of its own between passes nor makes one each pass, which its thread's
            // malloc cache would keep. What follows in a busy pass is handed over at once.
            pending.submitted = true;
            HandOverWith(lane, pending, 1, [&](FrameRecord& slot, std::size_t) {
                FillRecord(slot, frame, receivedMs, lane.options.itemsFromBytes);
            });
            continue;
        }
        if (pending.count == pending.records.size()) {
            pending.records.emplace_back();
        }
        FillRecord(pending.records[pending.count++], frame, receivedMs,
                   lane.options.itemsFromBytes);
        if (pending.count >= std::min(kHandOverRecords, lane.options.bound)) {
            HandOver(lane, pending);
        }
    }
}

void OutputStage::Inlet::Flush() {
    for (const std::unique_ptr<Pending>& p : m_pending) {
        if (p->Held() > 0 || p->dropped > 0) {
            HandOver(*p->lane, *p);
        }
        p->submitted = false;
    }
}

std::size_t OutputStage::Fits(Lane& lane, Pending& pending, std::size_t count) {
    const std::size_t room =
        lane.bytes >= lane.options.boundBytes
            ? 0
            : std::min(count, lane.options.bound - std::min(lane.Queued(), lane.options.bound));
    if (lane.options.whenFull != SinkOptions::WhenFull::Drop) {
        return room;
    }
    const std::uint64_t round = lane.round.load(std::memory_order_relaxed);
    if (pending.round != round) {
        pending.round = round;
        pending.taken = 0;
    }
    pending.share =
        std::max<std::size_t>(lane.options.bound / std::max<std::size_t>(lane.inlets, 1), 1);
    return lane.Queued() + room <= lane.options.bound / 2
               ? room
               : std::min(room, pending.share - std::min(pending.taken, pending.share));
}

std::size_t OutputStage::Room(Lane& lane, std::unique_lock<std::mutex>& lock, Pending& pending,
                              std::size_t count) {
    if (lane.options.whenFull == SinkOptions::WhenFull::Wait) {
        // All of them, once there is room: the bound holds to within one hand-over.
        if (lane.Queued() >= lane.options.bound) {
            lane.ready.notify_one();  // full: the sink's thread must not wait for more
            lane.room.wait(lock,
                           [&] { return lane.Queued() < lane.options.bound || lane.stopping; });
        }
        return lane.Queued() < lane.options.bound ? count : 0;
    }
    // It waits while the sink's writer keeps taking bytes, up to kLongestWait patiences;
    // a writer that took nothing for a patience has stalled.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point last = start + kLongestWait * lane.options.patience;
    bool waits = false;
    const auto leave = [&](std::size_t fits) {
        lane.waiters -= waits ? 1 : 0;
        return fits;
    };
    for (;;) {
        const std::size_t fits = Fits(lane, pending, count);
        // Nobody writes the lane (so its queue is empty): no room is coming.
        if (lane.stopping || !lane.busy || lane.stalled.load(std::memory_order_relaxed)) {
            return leave(fits);
        }
        // One that waits takes all that fits once the queue was taken: it gets no more.
        if ((fits == count && (waits || lane.waiters == 0)) ||
            (waits && fits > 0 && lane.Queued() == 0)) {
            return leave(fits);
        }
        const Clock::time_point moved =
            lane.lines != nullptr ? std::max(start, lane.lines->LastWrote()) : start;
        const Clock::time_point until = std::min(last, moved + lane.options.patience);
        if (Clock::now() >= until) {
            lane.stalled.store(true, std::memory_order_relaxed);
            return leave(fits);
        }
        if (!waits) {
            waits = true;
            ++lane.waiters;
        }
        const std::uint32_t seen = lane.roomSignal.Seen();
        lock.unlock();
        lane.roomSignal.WaitUntil(seen, until);
        lock.lock();
        if (lane.wakeWaiters) {
            // The writer woke one waiter only: the first to wake wakes the others.
            lane.wakeWaiters = false;
            lock.unlock();
            lane.roomSignal.Wake(INT_MAX);
            lock.lock();
        }
    }
}

void OutputStage::HandOver(Lane& lane, Pending& pending) {
    // Swapped, not copied: both sides keep storage for their next frames.
    HandOverWith(lane, pending, pending.Held(),
                 [&](FrameRecord& slot, std::size_t i) { std::swap(slot, pending.records[i]); });
}

template <class Fill>
void OutputStage::HandOverWith(Lane& lane, Pending& pending, std::size_t held, Fill fill) {
    bool wake = false;
    std::unique_lock lock(lane.mutex);
    const bool small = held < kBusyPass;
    const std::size_t kept = held > 0 && !lane.ended ? Room(lane, lock, pending, held) : 0;
    pending.taken += kept;
    if (lane.records != nullptr) {
        for (std::size_t i = 0; i < kept; ++i) {
            if (lane.queued == lane.queue.size()) {
                lane.queue.emplace_back();
            }
            fill(lane.queue[lane.queued++], i);
        }
    } else if (kept > 0) {
        for (std::size_t i = 0; i < kept; ++i) {
            lane.ends.push_back(lane.bytes + pending.ends[i]);
        }
        pending.text.resize(pending.ends[kept - 1]);
        lane.bytes += pending.text.size();
        lane.chunks.push_back(std::move(pending.text));
        pending.text = std::string();
        if (!small && !lane.spare.empty()) {
            pending.text = std::move(lane.spare.back());
            lane.spare.pop_back();
        }
    }
    const std::size_t dropped = held - kept + pending.dropped;
    lane.dropped += dropped;
    lane.droppedUnreported += dropped;
    lane.full.store(lane.Queued() >= lane.options.bound || lane.bytes >= lane.options.boundBytes,
                    std::memory_order_relaxed);
    lane.crowded.store(lane.Queued() >= lane.options.bound / 2, std::memory_order_relaxed);
    if (lane.records != nullptr) {
        // A sink's thread that is awake takes what came meanwhile when it is done, so
        // only a sleeping one is woken.
        wake = lane.sleeping && (kept > 0 || dropped > 0);
        lane.sleeping = lane.sleeping && !wake;
    } else if (kept > 0 && !lane.busy) {
        // Nobody writes the sink: this thread does, while it takes lines without waiting.
        lane.busy = true;
        WriteOut(lane, lock, false);
    }
    lock.unlock();
    if (wake) {
        lane.ready.notify_one();
    }
    pending.dropped = 0;
    pending.count = 0;
    pending.text.clear();
    pending.ends.clear();
    if (pending.text.capacity() > kKeptChunkSize) {
        pending.text.shrink_to_fit();
        pending.ends.shrink_to_fit();
    }
    if (small) {
        // A quiet channel keeps no frame's storage from one pass to the next: over thousands
        // of channels that storage would be most of their memory. A busy channel keeps it,
        // so that its steady flow formats and copies frames without allocating.
        pending.records = std::vector<FrameRecord>();
        pending.text = std::string();
        pending.ends = std::vector<std::size_t>();
    }
    if (pending.records.size() > kHandOverRecords) {
        pending.records.resize(kHandOverRecords);
        pending.records.shrink_to_fit();
    }
}

std::uint64_t OutputStage::TakeLines(Lane& lane) {
    std::swap(lane.writing.chunks, lane.chunks);
    std::swap(lane.writing.ends, lane.ends);
    lane.writing.from = 0;
    lane.bytes = 0;
    lane.full.store(false, std::memory_order_relaxed);
    lane.crowded.store(false, std::memory_order_relaxed);
    lane.stalled.store(false, std::memory_order_relaxed);
    lane.round.fetch_add(1, std::memory_order_relaxed);
    return std::exchange(lane.droppedUnreported, 0);
}

void OutputStage::WriteOut(Lane& lane, std::unique_lock<std::mutex>& lock, bool wait) {
    LineBatch& batch = lane.writing;
    for (int batches = 0;;) {
        std::uint64_t dropped = 0;
        bool wake = false;
        if (batch.Empty()) {
            if (lane.Queued() == 0 || (!wait && batches == kChannelBatches)) {
                break;
            }
            ++batches;
            dropped = TakeLines(lane);
            // Of the hand-overs that wait for room, one is woken here, and it wakes the
            // rest: waking tens of threads takes this thread hundreds of microseconds, in
            // which the sink would go unwritten.
            lane.roomSignal.Change();
            wake = lane.waiters > 0;
            lane.wakeWaiters = wake;
        }
        lock.unlock();
        if (wake) {
            lane.roomSignal.Wake(1);
        }
        if (dropped > 0) {
            // Once per stall: the queue had filled, and now it is taken up again.
            NoteDropped(*lane.output, lane.options.name, dropped);
        }
        const LineWrite wrote = lane.lines->Write(batch.chunks, batch.ends, batch.from, wait);
        batch.from = wrote.done;
        lock.lock();
        if (!wrote.gaveUp && batch.from < batch.Size()) {
            // The sink would block: its own thread waits for it, holding the turn.
            lane.threadTurn = true;
            lane.ready.notify_one();
            return;
        }
        for (std::string& chunk : batch.chunks) {
            if (lane.spare.size() < kKeptChunks && chunk.capacity() <= kKeptChunkSize) {
                chunk.clear();
                lane.spare.push_back(std::move(chunk));
            }
        }
        batch.chunks.clear();
        batch.ends.clear();
        batch.from = 0;
    }
    if (lane.Queued() > 0) {
        // A channel's thread wrote its batches: the sink's thread writes the rest.
        lane.threadTurn = true;
        lane.ready.notify_one();
        return;
    }
    lane.busy = false;
    lane.threadTurn = false;
    if (lane.waiters > 0) {
        // Nobody writes: the hand-overs that wait go as they are.
        lane.roomSignal.Change();
        lane.roomSignal.Wake(INT_MAX);
    }
    if (lane.stopping) {
        lane.ready.notify_all();
    }
}

void OutputStage::DrainLines(Lane& lane) {
    std::unique_lock lock(lane.mutex);
    for (;;) {
        lane.ready.wait(lock, [&] { return lane.threadTurn || (lane.stopping && !lane.busy); });
        if (!lane.threadTurn) {
            // Stopping, and nobody writes: what is queued goes out from here.
            if (lane.Queued() == 0) {
                break;
            }
            lane.busy = true;
            lane.threadTurn = true;
        }
        WriteOut(lane, lock, true);
    }
    lane.ended = true;
}

void OutputStage::DrainRecords(Lane& lane) {
    std::vector<FrameRecord> batch;
    for (;;) {
        std::size_t count = 0;
        std::uint64_t dropped = 0;
        bool wake = false;
        {
            std::unique_lock lock(lane.mutex);
            lane.sleeping = true;
            lane.ready.wait(lock, [&] { return lane.Queued() > 0 || lane.stopping; });
            lane.sleeping = false;
            if (lane.Queued() == 0) {
                break;
            }
            count = lane.Queued();
            std::swap(batch, lane.queue);
            lane.queued = 0;
            lane.round.fetch_add(1, std::memory_order_relaxed);
            dropped = std::exchange(lane.droppedUnreported, 0);
            lane.roomSignal.Change();
            wake = lane.waiters > 0;
        }
        lane.room.notify_all();
        if (wake) {
            lane.roomSignal.Wake(INT_MAX);
        }
        if (dropped > 0) {
            NoteDropped(m_output, lane.options.name, dropped);
        }
        lane.records->Consume(std::span(batch.data(), count));
        const std::size_t keep = std::max(kKeptSlots, 2 * count);
        if (batch.size() > keep) {
            batch.resize(keep);
            batch.shrink_to_fit();
        }
    }
}

void OutputStage::Stop(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (const std::unique_ptr<Lane>& lane : m_lanes) {
        {
            std::scoped_lock lock(lane->mutex);
            lane->stopping = true;
            lane->roomSignal.Change();
        }
        lane->ready.notify_all();
        lane->room.notify_all();
        lane->roomSignal.Wake(INT_MAX);
        if (lane->records != nullptr) {
            lane->records->StopBy(deadline);
        } else {
            lane->lines->StopBy(deadline);
        }
    }
    for (const std::unique_ptr<Lane>& lane : m_lanes) {
        if (lane->thread.joinable()) {
            lane->thread.join();
        }
        if (lane->droppedUnreported > 0) {
            NoteDropped(m_output, lane->options.name, lane->droppedUnreported);
            lane->droppedUnreported = 0;
        }
    }
}

std::uint64_t OutputStage::Dropped(const std::string& name) const {
    for (const std::unique_ptr<Lane>& lane : m_lanes) {
        if (lane->options.name == name) {
            std::scoped_lock lock(lane->mutex);
            return lane->dropped;
        }
    }
    return 0;
}

}  // namespace vhfhost
