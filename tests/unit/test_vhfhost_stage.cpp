// The output stage in-process: what a sink gets from several channel threads, and what a
// sink that stalls costs them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/output/OutputStage.h"

namespace {

using vhfhost::FrameRecord;
using vhfhost::OutputStage;
using vhfhost::SinkOptions;

constexpr int kThreads = 4;
constexpr int kFramesEach = 2000;

hostproto::DecodedFrame Frame(int channel, int sequence) {
    hostproto::DecodedFrame frame;
    frame.channel = channel;
    frame.protocol = "BIN";
    frame.station = "1";
    frame.kind = "self-report";
    frame.sequence = sequence;
    return frame;
}

// Channel threads submitting kFramesEach frames each through inlets of their own,
// numbered, flushing now and then.
void SubmitFromThreads(OutputStage& stage) {
    std::vector<std::thread> threads;
    for (int t = 1; t <= kThreads; ++t) {
        threads.emplace_back([&stage, t] {
            const std::unique_ptr<OutputStage::Inlet> inlet = stage.Open();
            for (int i = 0; i < kFramesEach; ++i) {
                inlet->Submit(Frame(t, i), 1000 * t + i);
                if (i % 50 == 49) {
                    inlet->Flush();
                }
            }
            inlet->Flush();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// Keeps every record, slowly, so that its small queue fills.
class SlowRecords : public vhfhost::RecordSink {
public:
    void Consume(std::span<FrameRecord> batch) override {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (const FrameRecord& r : batch) {
            seen[r.frame.channel].push_back(*r.frame.sequence);
            EXPECT_EQ(r.receivedMs, 1000 * r.frame.channel + *r.frame.sequence);
        }
    }
    std::map<int, std::vector<int>> seen;  // only the sink's thread writes it
};

TEST(VhfhostStage, SinkThatWaitsForRoomGetsEveryFrameInEachChannelsOrder) {
    vhfhost::Output output(nullptr, stderr);
    SlowRecords sink;
    {
        OutputStage stage(output);
        stage.AddSink(sink, {"store", 16, SinkOptions::WhenFull::Wait});
        SubmitFromThreads(stage);
        stage.Stop(std::chrono::milliseconds(500));
        EXPECT_EQ(stage.Dropped("store"), 0U);
    }
    ASSERT_EQ(sink.seen.size(), static_cast<std::size_t>(kThreads));
    for (const auto& [channel, sequences] : sink.seen) {
        ASSERT_EQ(sequences.size(), static_cast<std::size_t>(kFramesEach)) << channel;
        for (int i = 0; i < kFramesEach; ++i) {
            ASSERT_EQ(sequences[i], i) << channel;
        }
    }
}

// Lines whose reader stalls until it is let go (or the program stops).
class StalledLines : public vhfhost::LineSink {
public:
    void Format(std::string& out, const hostproto::DecodedFrame& frame,
                std::int64_t receivedMs) override {
        out += std::to_string(frame.channel) + " " + std::to_string(*frame.sequence) + " " +
               std::to_string(receivedMs);
    }
    // Takes nothing without waiting until it is let go; waits for that.
    vhfhost::LineWrite Write(std::span<const std::string> chunks, std::span<const std::size_t> ends,
                             std::size_t from, bool wait) override {
        std::unique_lock lock(m_mutex);
        if (!wait && !m_released) {
            return {from, false};
        }
        ++m_writes;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
        std::string lines;
        for (const std::string& chunk : chunks) {
            lines += chunk;
        }
        for (std::size_t end : ends) {
            if (end <= from) {
                continue;
            }
            const std::string line(lines.substr(from, end - from));
            int channel = 0;
            int sequence = 0;
            EXPECT_EQ(std::sscanf(line.c_str(), "%d %d", &channel, &sequence), 2);
            m_seen[channel].push_back(sequence);
            from = end;
        }
        return {from, false};
    }
    void StopBy(std::chrono::steady_clock::time_point) override { Release(); }
    void Release() {
        std::scoped_lock lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    // Waits until the sink's thread is held in a Write.
    void WaitForWrite() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_writes > 0; });
    }
    std::map<int, std::vector<int>> Seen() {
        std::scoped_lock lock(m_mutex);
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    int m_writes = 0;
    std::map<int, std::vector<int>> m_seen;
};

// With no patience, or some: once a hand-over has waited in vain, the lane drops.
TEST(VhfhostStage, SinkThatStallsDropsWhatItsQueueCannotHoldAndHoldsNoChannelUp) {
    for (const int patienceMs : {0, 5}) {
        SCOPED_TRACE(patienceMs);
        vhfhost::Output output(nullptr, stderr);
        StalledLines sink;
        OutputStage stage(output);
        stage.AddLineSink(sink, {"stdout", 100, SinkOptions::WhenFull::Drop,
                                 std::chrono::milliseconds(patienceMs)});
        // Returns although the sink takes nothing: the threads do not wait for it for good.
        SubmitFromThreads(stage);
        const std::uint64_t dropped = stage.Dropped("stdout");
        EXPECT_GT(dropped, 0U);
        stage.Stop(std::chrono::milliseconds(0));

        std::size_t lines = 0;
        for (const auto& [channel, sequences] : sink.Seen()) {
            lines += sequences.size();
            for (std::size_t i = 1; i < sequences.size(); ++i) {
                ASSERT_LT(sequences[i - 1], sequences[i]) << channel;
            }
        }
        EXPECT_EQ(lines + dropped, static_cast<std::size_t>(kThreads * kFramesEach));
    }
}

// Takes a little at a time without waiting (often ending inside a line), and the rest
// when it may wait; keeps every byte it took, and checks that no two threads write at
// once.
class TricklingLines : public vhfhost::LineSink {
public:
    void Format(std::string& out, const hostproto::DecodedFrame& frame,
                std::int64_t receivedMs) override {
        out += std::to_string(frame.channel) + " " + std::to_string(*frame.sequence) + " " +
               std::to_string(receivedMs) + " " + std::string(frame.station.size() * 40, '.');
    }
    vhfhost::LineWrite Write(std::span<const std::string> chunks, std::span<const std::size_t> ends,
                             std::size_t from, bool wait) override {
        EXPECT_FALSE(m_writing.exchange(true));
        const std::size_t total = ends.empty() ? 0 : ends.back();
        const std::size_t to = wait ? total : std::min(total, from + 1000);
        std::size_t at = 0;
        for (const std::string& chunk : chunks) {
            const std::size_t begin = std::max(from, at);
            const std::size_t end = std::min(to, at + chunk.size());
            if (begin < end) {
                m_bytes.append(chunk, begin - at, end - begin);
            }
            at += chunk.size();
        }
        m_writing.store(false);
        return {to, false};
    }
    // What it took, once the stage has stopped.
    const std::string& Bytes() const { return m_bytes; }

private:
    std::atomic<bool> m_writing{false};
    std::string m_bytes;
};

// A sink that keeps taking lines, however slowly, is waited for: every frame reaches it,
// each line whole and once, in each channel's order, written by one thread at a time
// (a channel's or the sink's own).
TEST(VhfhostStage, SinkThatKeepsTakingGetsEveryLineWholeAndInEachChannelsOrder) {
    vhfhost::Output output(nullptr, stderr);
    TricklingLines sink;
    {
        OutputStage stage(output);
        stage.AddLineSink(sink,
                          {"stdout", 100, SinkOptions::WhenFull::Drop, std::chrono::minutes(1)});
        SubmitFromThreads(stage);
        stage.Stop(std::chrono::milliseconds(500));
        EXPECT_EQ(stage.Dropped("stdout"), 0U);
    }
    const std::string& bytes = sink.Bytes();
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(bytes.back(), '\n');
    std::map<int, int> next;
    std::size_t lines = 0;
    for (std::size_t from = 0; from < bytes.size(); ++lines) {
        const std::size_t end = bytes.find('\n', from);
        const std::string line = bytes.substr(from, end - from);
        from = end + 1;
        int channel = 0;
        int sequence = 0;
        long long received = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %lld", &channel, &sequence, &received), 3)
            << line;
        ASSERT_EQ(received, 1000 * channel + sequence) << line;
        ASSERT_EQ(line, std::to_string(channel) + " " + std::to_string(sequence) + " " +
                            std::to_string(received) + " " + std::string(40, '.'));
        ASSERT_EQ(sequence, next[channel]++) << channel;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kFramesEach));
}

// While the sink lags, the channels that hand over first do not take all of its queue:
// past half of the bound, each inlet queues at most its share until the sink takes the
// queue again.
TEST(VhfhostStage, ChannelsShareTheRoomOfASinkThatLags) {
    vhfhost::Output output(nullptr, stderr);
    StalledLines sink;
    OutputStage stage(output);
    stage.AddLineSink(sink, {"stdout", 100, SinkOptions::WhenFull::Drop});
    std::vector<std::unique_ptr<OutputStage::Inlet>> inlets;
    for (int c = 0; c <= kThreads; ++c) {
        inlets.push_back(stage.Open());
    }
    // Channel 0's one frame is taken, and the sink's thread is then held in its Write.
    inlets[0]->Submit(Frame(0, 0), 0);
    inlets[0]->Flush();
    sink.WaitForWrite();
    for (int c = 1; c <= kThreads; ++c) {
        for (int i = 0; i < 100; ++i) {
            inlets[static_cast<std::size_t>(c)]->Submit(Frame(c, i), 1000 * c + i);
        }
        inlets[static_cast<std::size_t>(c)]->Flush();
    }
    inlets.clear();
    stage.Stop(std::chrono::milliseconds(0));
    const std::map<int, std::vector<int>> seen = sink.Seen();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads + 1));
    for (int c = 1; c <= kThreads; ++c) {
        // A share: the bound over the five inlets.
        EXPECT_EQ(seen.at(c).size(), 20U) << c;
    }
}

}  // namespace
