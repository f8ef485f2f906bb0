#pragma once
// Message lines and the program's notes on their way to stderr: a bounded queue and a
// thread of its own that writes it out through a descriptor that does not block. A
// stderr that stalls (a journal that does not keep up, a pipe nobody reads) holds no
// channel and no stop: lines beyond the bound are dropped and counted, and a line says
// how many once stderr takes lines again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vhfhost {

class MessageLane {
public:
    // Bytes queued at most (whole lines); the next line that does not fit is dropped.
    static constexpr std::size_t kDefaultBound = 1 << 20;
    // At the end, how long what is queued may take to go out.
    static constexpr std::chrono::milliseconds kStopPatience{500};

    // `fd` does not block (or is a file). `droppedNote` makes the line that says how many
    // lines were dropped.
    MessageLane(int fd, std::function<std::string(std::uint64_t)> droppedNote,
                std::size_t bound = kDefaultBound);
    // Writes what is queued for at most kStopPatience, then gives up on the rest.
    ~MessageLane();
    MessageLane(const MessageLane&) = delete;
    MessageLane& operator=(const MessageLane&) = delete;

    // Queues one line (its newline included) without waiting.
    void Push(std::string line);
    // Lines dropped so far.
    std::uint64_t Dropped() const;

private:
    void Run();
    // Writes `text` from `offset` on; false when the descriptor failed for good.
    bool WriteOut(const std::string& text, std::size_t& offset);

    const int m_fd;
    const std::function<std::string(std::uint64_t)> m_droppedNote;
    const std::size_t m_bound;
    const int m_wake;  // eventfd: a stop ends a wait for stderr at once

    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::string> m_lines;
    std::size_t m_bytes = 0;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_unreported = 0;  // dropped since the last note said so
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_giveUpAt = std::chrono::steady_clock::time_point::max();
    std::thread m_thread;
};

}  // namespace vhfhost
