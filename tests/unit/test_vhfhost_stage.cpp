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
#include <set>
#include <string>
#include <thread>
#include <utility>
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
    // Strings made, then moved in: a literal assigned trips GCC 12's -Wrestrict (release).
    frame.protocol = std::string("BIN");
    frame.station = std::string("1");
    frame.kind = std::string("self-report");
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
    // Takes nothing without waiting until it is let go (for good, or for one write); waits
    // for that.
    vhfhost::LineWrite Write(std::span<const std::string> chunks, std::span<const std::size_t> ends,
                             std::size_t from, bool wait) override {
        std::unique_lock lock(m_mutex);
        if (!wait && !m_released) {
            return {from, false};
        }
        ++m_writes;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released || m_passes > 0; });
        m_passes -= m_released ? 0 : 1;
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
            m_order.emplace_back(channel, sequence);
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
    void LetOneWriteThrough() {
        std::scoped_lock lock(m_mutex);
        ++m_passes;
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
    // Every line it took, as channel and sequence, in the order it took them.
    std::vector<std::pair<int, int>> Order() {
        std::scoped_lock lock(m_mutex);
        return m_order;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    int m_passes = 0;
    int m_writes = 0;
    std::map<int, std::vector<int>> m_seen;
    std::vector<std::pair<int, int>> m_order;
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

// As StalledLines, and tells how many threads waited for its queue's room (a hand-over
// that waits asks when the sink last took bytes) and how many hand-overs ended.
class WatchedLines : public StalledLines {
public:
    std::chrono::steady_clock::time_point LastWrote() const override {
        std::scoped_lock lock(m_mutex);
        m_askers.insert(std::this_thread::get_id());
        m_changed.notify_all();
        return std::chrono::steady_clock::now();  // it moves: nobody gives up on it
    }
    void Ended() {
        std::scoped_lock lock(m_mutex);
        ++m_ended;
        m_changed.notify_all();
    }
    // Waits until `waiters` threads waited for room, or `ended` hand-overs ended; returns
    // how many ended.
    int WaitFor(std::size_t waiters, int ended) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_askers.size() >= waiters || m_ended >= ended; });
        return m_ended;
    }
    // Waits until `ended` hand-overs ended; false if they did not within `wait` (a guard:
    // they end at once when nothing is wrong).
    bool WaitForEnded(int ended, std::chrono::seconds wait) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, wait, [&] { return m_ended >= ended; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable std::set<std::thread::id> m_askers;
    int m_ended = 0;
};

// While a hand-over waits for room, one that comes after it waits too, even when it would
// fit at once: a channel that waits to be woken is not overtaken round after round by
// channels that keep running (which made it give up and the lane drop while the sink
// kept writing). Both go once the sink takes its queue, and nothing is dropped.
TEST(VhfhostStage, HandOverThatWaitsForRoomIsNotOvertaken) {
    vhfhost::Output output(nullptr, stderr);
    WatchedLines sink;
    {
        OutputStage stage(output);
        stage.AddLineSink(sink,
                          {"stdout", 100, SinkOptions::WhenFull::Drop, std::chrono::minutes(1)});
        std::vector<std::unique_ptr<OutputStage::Inlet>> inlets;
        for (int c = 0; c < 3; ++c) {
            inlets.push_back(stage.Open());
        }
        const auto send = [&](int c, int from, int to) {
            for (int i = from; i < to; ++i) {
                inlets[static_cast<std::size_t>(c)]->Submit(Frame(c, i), i);
            }
            inlets[static_cast<std::size_t>(c)]->Flush();
            sink.Ended();
        };
        send(0, 0, 1);  // the sink's thread is then held in its Write
        sink.WaitForWrite();
        send(1, 0, 45);  // 45 of the bound of 100 queued
        // 50 more do not fit past half the bound (an inlet's share is a third): it waits.
        std::thread big([&] { send(2, 0, 50); });
        sink.WaitFor(1, 3);
        // 5 more would fit, but come after the one that waits.
        std::thread small([&] { send(1, 45, 50); });
        EXPECT_EQ(sink.WaitFor(2, 3), 2);
        sink.Release();
        big.join();
        small.join();
        inlets.clear();
        stage.Stop(std::chrono::milliseconds(500));
        EXPECT_EQ(stage.Dropped("stdout"), 0U);
    }
    std::vector<std::pair<int, int>> expected{{0, 0}};
    for (int i = 0; i < 45; ++i) {
        expected.emplace_back(1, i);
    }
    // The two that waited went in the same round, in either order.
    std::vector<std::pair<int, int>> order = sink.Order();
    ASSERT_EQ(order.size(), 101U);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), order.begin()));
    const std::map<int, std::vector<int>> seen = sink.Seen();
    EXPECT_EQ(seen.at(1).size(), 50U);
    EXPECT_EQ(seen.at(2).size(), 50U);
    EXPECT_TRUE(std::is_sorted(seen.at(1).begin(), seen.at(1).end()));
}

// Many hand-overs wait for room behind a sink that is held. Once it takes its queue (and
// is held again in writing it), the writer wakes one of them and that one wakes the rest:
// every one goes in then, not when its patience (a minute here) runs out.
TEST(VhfhostStage, EveryHandOverThatWaitsGoesOnceTheSinkTakesItsQueue) {
    constexpr int kWaiting = 6;
    vhfhost::Output output(nullptr, stderr);
    WatchedLines sink;
    OutputStage stage(output);
    // Room for plenty of frames but 100 bytes of text: one hand-over of 20 lines fills it.
    stage.AddLineSink(sink,
                      {"stdout", 1000, SinkOptions::WhenFull::Drop, std::chrono::minutes(1), 100});
    std::vector<std::unique_ptr<OutputStage::Inlet>> inlets;
    for (int c = 0; c <= kWaiting + 1; ++c) {
        inlets.push_back(stage.Open());
    }
    const auto send = [&](int c, int count) {
        for (int i = 0; i < count; ++i) {
            inlets[static_cast<std::size_t>(c)]->Submit(Frame(c, i), i);
        }
        inlets[static_cast<std::size_t>(c)]->Flush();
        sink.Ended();
    };
    send(0, 1);  // the sink's thread is then held in its Write
    sink.WaitForWrite();
    send(1, 20);
    std::vector<std::thread> waiting;
    for (int c = 2; c < kWaiting + 2; ++c) {
        waiting.emplace_back([&, c] { send(c, 1); });
    }
    sink.WaitFor(kWaiting, 2 + kWaiting);
    sink.LetOneWriteThrough();
    EXPECT_TRUE(sink.WaitForEnded(2 + kWaiting, std::chrono::seconds(30)));
    sink.Release();
    for (std::thread& thread : waiting) {
        thread.join();
    }
    inlets.clear();
    stage.Stop(std::chrono::milliseconds(500));
    EXPECT_EQ(stage.Dropped("stdout"), 0U);
    EXPECT_EQ(sink.Order().size(), static_cast<std::size_t>(21 + kWaiting));
}

// Keeps what it gets: a copy of every record.
class KeptRecords : public vhfhost::RecordSink {
public:
    void Consume(std::span<FrameRecord> batch) override {
        kept.insert(kept.end(), batch.begin(), batch.end());
    }
    std::vector<FrameRecord> kept;  // read once the stage stopped
};

// A sink that reads items from the bytes gets a BIN or TEXT frame without them, marked,
// and every other frame whole; any other sink gets every frame whole.
TEST(VhfhostStage, SinkThatReadsItemsFromTheBytesGetsFramesWithoutThem) {
    hostproto::DecodedItem item;
    item.id = "0x54";
    item.values.push_back(7);
    struct Case {
        const char* protocol;
        const char* bytes;
        bool itemsFromBytes;
        bool leftOut;
    };
    const Case cases[] = {
        {"BIN", "7E7E7E", true, true},   {"TEXT", "535420", true, true},
        {"RAW", "0102", true, false},    {"BIN", "", true, false},  // nothing to decode
        {"BIN", "7E7E7E", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + c.bytes +
                     (c.itemsFromBytes ? " from bytes" : ""));
        vhfhost::Output output(nullptr, stderr);
        KeptRecords sink;
        hostproto::DecodedFrame frame = Frame(3, 9);
        frame.protocol = c.protocol;
        frame.function = 0x2A;
        frame.items = {item, item};
        for (std::size_t i = 0; c.bytes[i] != '\0'; i += 2) {
            frame.bytes.push_back(
                static_cast<std::uint8_t>(std::stoi(std::string(c.bytes + i, 2), nullptr, 16)));
        }
        {
            OutputStage stage(output);
            SinkOptions options{"store", 16, SinkOptions::WhenFull::Wait};
            options.itemsFromBytes = c.itemsFromBytes;
            stage.AddSink(sink, options);
            const std::unique_ptr<OutputStage::Inlet> inlet = stage.Open();
            inlet->Submit(frame, 5);
            inlet->Submit(frame, 6);  // into a slot used before
            inlet->Flush();
            stage.Stop(std::chrono::milliseconds(500));
        }
        ASSERT_EQ(sink.kept.size(), 2U);
        for (const FrameRecord& r : sink.kept) {
            EXPECT_EQ(r.itemsLeftOut, c.leftOut);
            EXPECT_TRUE(r.asDecoded);
            EXPECT_EQ(r.frame.items.size(), c.leftOut ? 0U : 2U);
            EXPECT_EQ(r.frame.bytes, frame.bytes);
            EXPECT_EQ(r.frame.protocol, frame.protocol);
            EXPECT_EQ(r.frame.station, frame.station);
            EXPECT_EQ(r.frame.kind, frame.kind);
            EXPECT_EQ(r.frame.channel, 3);
            EXPECT_EQ(r.frame.function, 0x2A);
            EXPECT_EQ(r.frame.sequence, 9);
        }
    }
}

}  // namespace
