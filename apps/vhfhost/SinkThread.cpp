/*
 * Queues records under a mutex and passes them in batches to a sink on one worker thread. Push
 * appends or drops, Loop swaps the whole queue out, and Stop wakes Loop for a last batch and joins
 * it.
 */
#include "apps/vhfhost/SinkThread.h"

#include <chrono>

namespace vhfhost {

// The thread is the last member, so what Loop uses is built before it starts.
SinkThread::SinkThread(RecordSink& sink, std::size_t bound)
    : m_sink(sink), m_bound(bound), m_thread([this] { Loop(); }) {}

SinkThread::~SinkThread() {
    Stop();
}

void SinkThread::Push(FrameRecord record) {
    {
        std::scoped_lock lock(m_mutex);
        if (m_queue.size() >= m_bound) {
            ++m_dropped;
            return;
        }
        m_queue.push_back(std::move(record));
    }
    m_wake.notify_one();
}

void SinkThread::Stop() {
    {
        std::scoped_lock lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::uint64_t SinkThread::Dropped() const {
    std::scoped_lock lock(m_mutex);
    return m_dropped;
}

void SinkThread::Loop() {
    std::vector<FrameRecord> batch;
    bool stop = false;
    while (!stop) {
        {
            std::unique_lock lock(m_mutex);
            // The timeout lets the sink retry what it holds while no frame comes.
            m_wake.wait_for(lock, std::chrono::seconds(1),
                            [this] { return m_stop || !m_queue.empty(); });
            batch.swap(m_queue);
            // Read under the same lock as the swap, so records queued before the stop are in the
            // last batch.
            stop = m_stop;
        }
        // Called unlocked, so a slow sink does not hold up Push; after a timeout the batch is
        // empty.
        m_sink.Consume(batch);
        batch.clear();
    }
}

}  // namespace vhfhost
