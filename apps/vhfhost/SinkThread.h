#pragma once
// Hands decoded frames to a sink on a thread of its own: channels queue a record and go
// on; the thread takes everything queued as one batch. The queue is bounded: beyond
// the bound a record is dropped and counted, so a stalled sink cannot eat the memory.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/vhfhost/FrameRecord.h"

namespace vhfhost {

class SinkThread {
public:
    static constexpr std::size_t kDefaultBound = 1 << 20;

    explicit SinkThread(RecordSink& sink, std::size_t bound = kDefaultBound);
    ~SinkThread();
    SinkThread(const SinkThread&) = delete;
    SinkThread& operator=(const SinkThread&) = delete;

    void Push(FrameRecord record);
    // Hands on what is queued, then ends the thread. Safe to call twice.
    void Stop();
    std::uint64_t Dropped() const;

private:
    void Loop();

    RecordSink& m_sink;
    std::size_t m_bound;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<FrameRecord> m_queue;
    std::uint64_t m_dropped = 0;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace vhfhost
