#include "apps/vhfhost/OutputStage.h"

#include <algorithm>
#include <span>

namespace vhfhost {

struct OutputStage::Lane {
    RecordSink& sink;
    SinkOptions options;
    std::mutex mutex;
    std::condition_variable ready;  // frames queued, or stopping
    std::condition_variable room;   // the queue took a batch away, or stopping
    // Records are reused: copying a frame into a slot used before keeps its storage.
    std::vector<FrameRecord> queue;
    std::size_t queued = 0;
    bool stopping = false;
    std::uint64_t dropped = 0;
    std::uint64_t droppedUnreported = 0;
    std::thread thread;

    Lane(RecordSink& s, SinkOptions o) : sink(s), options(std::move(o)) {}
};

namespace {

// Slots kept beyond what the last batch used, so a burst's storage is given back.
constexpr std::size_t kKeptSlots = 256;

void Copy(FrameRecord& to, const hostproto::DecodedFrame& frame, std::int64_t receivedMs) {
    to.receivedMs = receivedMs;
    to.storeId = 0;
    to.frame = frame;
}

void NoteDropped(Output& output, const std::string& sink, std::uint64_t dropped) {
    output.Note(sink + ": " + std::to_string(dropped) +
                " frame(s) dropped while it did not keep up");
}

}  // namespace

OutputStage::OutputStage(Output& output) : m_output(output) {}

OutputStage::~OutputStage() {
    Stop(std::chrono::milliseconds(0));
}

void OutputStage::AddSink(RecordSink& sink, SinkOptions options) {
    options.bound = std::max<std::size_t>(options.bound, 1);
    auto lane = std::make_unique<Lane>(sink, std::move(options));
    Lane* raw = lane.get();
    m_lanes.push_back(std::move(lane));
    raw->thread = std::thread([this, raw] { Drain(*raw); });
}

void OutputStage::Submit(const hostproto::DecodedFrame& frame, std::int64_t receivedMs) {
    for (const std::unique_ptr<Lane>& lane : m_lanes) {
        std::unique_lock lock(lane->mutex);
        if (lane->queued >= lane->options.bound) {
            if (lane->options.whenFull == SinkOptions::WhenFull::Drop) {
                ++lane->dropped;
                ++lane->droppedUnreported;
                continue;
            }
            lane->room.wait(lock,
                            [&] { return lane->queued < lane->options.bound || lane->stopping; });
            if (lane->queued >= lane->options.bound) {
                continue;  // stopping
            }
        }
        if (lane->queued == lane->queue.size()) {
            lane->queue.emplace_back();
        }
        Copy(lane->queue[lane->queued++], frame, receivedMs);
        if (lane->queued == 1) {
            lane->ready.notify_one();
        }
    }
}

void OutputStage::Drain(Lane& lane) {
    std::vector<FrameRecord> batch;
    for (;;) {
        std::size_t count = 0;
        std::uint64_t dropped = 0;
        {
            std::unique_lock lock(lane.mutex);
            lane.ready.wait(lock, [&] { return lane.queued > 0 || lane.stopping; });
            if (lane.queued == 0) {
                break;
            }
            std::swap(batch, lane.queue);
            count = lane.queued;
            lane.queued = 0;
            dropped = lane.droppedUnreported;
            lane.droppedUnreported = 0;
        }
        lane.room.notify_all();
        if (dropped > 0) {
            // Once per stall: the queue had filled, and now it is taken up again.
            NoteDropped(m_output, lane.options.name, dropped);
        }
        lane.sink.Consume(std::span(batch.data(), count));
        if (batch.size() > count + kKeptSlots) {
            batch.resize(count + kKeptSlots);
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
        }
        lane->ready.notify_all();
        lane->room.notify_all();
        lane->sink.StopBy(deadline);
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
