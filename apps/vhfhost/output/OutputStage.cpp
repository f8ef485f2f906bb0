#include "apps/vhfhost/output/OutputStage.h"

#include <algorithm>
#include <atomic>
#include <span>

#include "apps/vhfhost/output/Output.h"

namespace vhfhost {

struct OutputStage::Lane {
    std::uint64_t id = 0;  // never reused: the key of the lines a thread holds for it
    SinkOptions options;
    RecordSink* records = nullptr;  // one of the two
    LineSink* lines = nullptr;
    std::mutex mutex;
    std::condition_variable ready;  // frames queued, or stopping
    std::condition_variable room;   // the queue was taken away, or stopping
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
    bool stopping = false;
    // A line lane's queue is full: frames are counted as dropped without being formatted.
    std::atomic<bool> full{false};
    std::uint64_t dropped = 0;
    std::uint64_t droppedUnreported = 0;
    std::thread thread;

    explicit Lane(SinkOptions o) : options(std::move(o)) {}
    std::size_t Queued() const { return records != nullptr ? queued : ends.size(); }
};

namespace {

// Record slots kept beyond what the last batch used, and spare chunks of line text kept
// up to 8 MiB of them, so that a burst's storage is given back (but storage that is reused
// soon is not: memory given back and taken again costs a page fault every 4 KiB).
constexpr std::size_t kKeptSlots = 256;
// A sink's thread is woken at Flush, or once this many frames are queued.
constexpr std::size_t kWakeAt = 512;

void NoteDropped(Output& output, const std::string& sink, std::uint64_t dropped) {
    output.Note(sink + ": " + std::to_string(dropped) +
                " frame(s) dropped while it did not keep up");
}

// A thread hands its lines over to a lane at Flush, or once it holds this much text.
constexpr std::size_t kHandOverAt = 64 * 1024;
// A chunk's room: what a hand-over takes and a few lines more, in one allocation.
constexpr std::size_t kChunkRoom = kHandOverAt + 16 * 1024;
constexpr std::size_t kKeptChunkSize = 4 * kHandOverAt;
constexpr std::size_t kKeptChunks = (8 << 20) / kHandOverAt;

std::atomic<std::uint64_t> g_laneIds{0};

}  // namespace

// Lines a thread has formatted for a line lane and not yet handed over.
struct PendingLines {
    std::uint64_t lane = 0;
    std::string text;
    std::vector<std::size_t> ends;
    std::uint64_t dropped = 0;  // frames not formatted while the lane was full
};

namespace {

PendingLines& ThreadPending(std::uint64_t lane) {
    thread_local std::vector<PendingLines> pending;
    for (PendingLines& p : pending) {
        if (p.lane == lane) {
            return p;
        }
    }
    // Entries of lanes that are gone hold nothing once handed over.
    std::erase_if(pending, [](const PendingLines& p) { return p.ends.empty() && p.dropped == 0; });
    pending.push_back({lane, {}, {}, 0});
    return pending.back();
}

}  // namespace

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
    lane->id = ++g_laneIds;
    lane->options.bound = std::max<std::size_t>(lane->options.bound, 1);
    Lane* raw = lane.get();
    m_lanes.push_back(std::move(lane));
    raw->thread = std::thread([this, raw] { Drain(*raw); });
}

bool OutputStage::MakeRoom(Lane& lane, std::unique_lock<std::mutex>& lock) {
    if (lane.Queued() < lane.options.bound) {
        return true;
    }
    if (lane.options.whenFull == SinkOptions::WhenFull::Wait) {
        lane.ready.notify_one();  // full: the sink's thread must not wait for a Flush
        lane.room.wait(lock, [&] { return lane.Queued() < lane.options.bound || lane.stopping; });
        if (lane.Queued() < lane.options.bound) {
            return true;
        }
    }
    ++lane.dropped;
    ++lane.droppedUnreported;
    return false;
}

void OutputStage::Submit(const hostproto::DecodedFrame& frame, std::int64_t receivedMs) {
    for (const std::unique_ptr<Lane>& lane : m_lanes) {
        if (lane->lines != nullptr) {
            PendingLines& pending = ThreadPending(lane->id);
            if (lane->options.whenFull == SinkOptions::WhenFull::Drop &&
                lane->full.load(std::memory_order_relaxed)) {
                ++pending.dropped;
                continue;
            }
            lane->lines->Format(pending.text, frame, receivedMs);
            pending.text += '\n';
            pending.ends.push_back(pending.text.size());
            if (pending.text.size() >= kHandOverAt) {
                HandOver(*lane, pending);
            }
            continue;
        }
        std::unique_lock lock(lane->mutex);
        if (!MakeRoom(*lane, lock)) {
            continue;
        }
        if (lane->queued == lane->queue.size()) {
            lane->queue.emplace_back();
        }
        FrameRecord& to = lane->queue[lane->queued++];
        to.receivedMs = receivedMs;
        to.storeId = 0;
        to.labelled = false;
        to.frame = frame;
        if (lane->queued == std::min(kWakeAt, lane->options.bound)) {
            lane->ready.notify_one();  // a long pass: its frames go out while it runs
        }
    }
}

void OutputStage::HandOver(Lane& lane, PendingLines& pending) {
    {
        std::unique_lock lock(lane.mutex);
        std::size_t kept = pending.ends.size();
        if (lane.options.whenFull == SinkOptions::WhenFull::Wait) {
            // All of them, once there is room: the bound holds to within one hand-over.
            lane.ready.notify_one();
            lane.room.wait(lock,
                           [&] { return lane.Queued() < lane.options.bound || lane.stopping; });
        } else {
            kept = std::min(kept, lane.options.bound - std::min(lane.Queued(), lane.options.bound));
        }
        if (kept > 0) {
            for (std::size_t i = 0; i < kept; ++i) {
                lane.ends.push_back(lane.bytes + pending.ends[i]);
            }
            pending.text.resize(pending.ends[kept - 1]);
            lane.bytes += pending.text.size();
            lane.chunks.push_back(std::move(pending.text));
            pending.text = std::string();
            if (!lane.spare.empty()) {
                pending.text = std::move(lane.spare.back());
                lane.spare.pop_back();
            }
            pending.text.reserve(kChunkRoom);
        }
        const std::size_t dropped = pending.ends.size() - kept + pending.dropped;
        lane.dropped += dropped;
        lane.droppedUnreported += dropped;
        lane.full.store(lane.Queued() >= lane.options.bound, std::memory_order_relaxed);
    }
    pending.dropped = 0;
    lane.ready.notify_one();
    pending.text.clear();
    pending.ends.clear();
    if (pending.text.capacity() > 4 * kHandOverAt) {
        pending.text.shrink_to_fit();
        pending.ends.shrink_to_fit();
    }
}

void OutputStage::Flush() {
    for (const std::unique_ptr<Lane>& lane : m_lanes) {
        if (lane->lines != nullptr) {
            PendingLines& pending = ThreadPending(lane->id);
            if (!pending.ends.empty() || pending.dropped > 0) {
                HandOver(*lane, pending);
            }
            continue;
        }
        bool queued = false;
        {
            std::scoped_lock lock(lane->mutex);
            queued = lane->queued > 0;
        }
        if (queued) {
            lane->ready.notify_one();
        }
    }
}

void OutputStage::Drain(Lane& lane) {
    std::vector<FrameRecord> batch;
    std::vector<std::string> chunks;
    std::vector<std::size_t> ends;
    for (;;) {
        std::size_t count = 0;
        std::uint64_t dropped = 0;
        {
            std::unique_lock lock(lane.mutex);
            lane.ready.wait(lock, [&] { return lane.Queued() > 0 || lane.stopping; });
            if (lane.Queued() == 0) {
                break;
            }
            count = lane.Queued();
            std::swap(batch, lane.queue);
            lane.queued = 0;
            std::swap(chunks, lane.chunks);
            std::swap(ends, lane.ends);
            lane.bytes = 0;
            lane.full.store(false, std::memory_order_relaxed);
            dropped = lane.droppedUnreported;
            lane.droppedUnreported = 0;
        }
        lane.room.notify_all();
        if (dropped > 0) {
            // Once per stall: the queue had filled, and now it is taken up again.
            NoteDropped(m_output, lane.options.name, dropped);
        }
        if (lane.records != nullptr) {
            lane.records->Consume(std::span(batch.data(), count));
            if (batch.size() > count + kKeptSlots) {
                batch.resize(count + kKeptSlots);
                batch.shrink_to_fit();
            }
        } else {
            lane.lines->Write(chunks, ends);
            ends.clear();
            std::scoped_lock lock(lane.mutex);
            for (std::string& chunk : chunks) {
                if (lane.spare.size() < kKeptChunks && chunk.capacity() <= kKeptChunkSize) {
                    chunk.clear();
                    lane.spare.push_back(std::move(chunk));
                }
            }
            chunks.clear();
        }
    }
}

void OutputStage::Stop(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (const std::unique_ptr<Lane>& lane : m_lanes) {
        {
            std::scoped_lock lock(lane->mutex);
            lane->stopping = true;
        }
        lane->ready.notify_all();
        lane->room.notify_all();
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
