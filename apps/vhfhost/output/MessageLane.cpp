/*
 * Hands finished lines to a single thread that writes them to a descriptor. Push only touches
 * memory under m_mutex; Run takes the whole queue as one string under that lock and has WriteOut
 * send it with the lock released, so a slow write does not hold up Push. The destructor sets the
 * stop flag and a deadline first, then wakes the thread from either of its waits, the condition
 * variable or the poll, and joins it.
 */
#include "apps/vhfhost/output/MessageLane.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vhfhost {

MessageLane::MessageLane(int fd, std::function<std::string(std::uint64_t)> droppedNote,
                         std::size_t bound)
    : m_fd(fd),
      m_droppedNote(std::move(droppedNote)),
      m_bound(bound),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_thread([this] { Run(); }) {}

MessageLane::~MessageLane() {
    {
        std::scoped_lock lock(m_mutex);
        m_stop = true;
        m_giveUpAt = std::chrono::steady_clock::now() + kStopPatience;
    }
    m_ready.notify_one();
    const std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    m_thread.join();
    if (m_wake >= 0) {
        ::close(m_wake);
    }
}

void MessageLane::Push(std::string line) {
    {
        std::scoped_lock lock(m_mutex);
        if (m_bytes + line.size() > m_bound) {
            ++m_dropped;
            ++m_unreported;
            return;
        }
        // The callback runs with m_mutex held, so it must not call back into this lane. Its note
        // is added after the size check, so the queue can pass m_bound by the note's length.
        if (m_unreported > 0 && m_droppedNote) {
            // Said where the gap is: after the lines before it, before the ones after it.
            std::string note = m_droppedNote(m_unreported);
            m_unreported = 0;
            m_bytes += note.size();
            m_lines.push_back(std::move(note));
        }
        m_bytes += line.size();
        m_lines.push_back(std::move(line));
    }
    m_ready.notify_one();
}

std::uint64_t MessageLane::Dropped() const {
    std::scoped_lock lock(m_mutex);
    return m_dropped;
}

bool MessageLane::WriteOut(const std::string& text, std::size_t& offset) {
    while (offset < text.size()) {
        const ssize_t n = ::write(m_fd, text.data() + offset, text.size() - offset);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        // Full: wait for room, for a stop past its patience, or for the give-up time.
        std::chrono::steady_clock::time_point giveUpAt;
        {
            std::scoped_lock lock(m_mutex);
            giveUpAt = m_giveUpAt;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= giveUpAt) {
            return false;
        }
        // No deadline means an endless poll. Otherwise the time is rounded up by 1 ms: with 0.4 ms
        // left the cast gives 0, and a timeout of 0 would make the loop spin.
        const auto left =
            giveUpAt == std::chrono::steady_clock::time_point::max()
                ? -1
                : static_cast<int>(std::min<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(giveUpAt - now)
                              .count() +
                          1,
                      INT_MAX));
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_wake, POLLIN, 0}};
        // After EINTR both revents are still 0, so the tests below pass and the write is tried
        // again.
        if (::poll(fds, m_wake >= 0 ? 2 : 1, left) < 0 && errno != EINTR) {
            return false;
        }
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            return false;
        }
        // Reading sets the eventfd back to zero; left set, it would end each later poll at once.
        // The next turn then sees the stop's deadline.
        if (fds[1].revents != 0) {
            std::uint64_t ignored = 0;
            (void)!::read(m_wake, &ignored, sizeof ignored);
        }
    }
    return true;
}

void MessageLane::Run() {
    bool failed = false;
    for (;;) {
        std::string batch;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stop || !m_lines.empty(); });
            // Empty here means stopping, since the wait ends on nothing else; queued lines still
            // go out first.
            if (m_lines.empty()) {
                return;
            }
            for (const std::string& line : m_lines) {
                batch += line;
            }
            m_lines.clear();
            m_bytes = 0;
            if (m_stop && m_unreported > 0 && m_droppedNote) {
                batch += m_droppedNote(m_unreported);  // no line came after the gap
                m_unreported = 0;
            }
        }
        std::size_t offset = 0;
        if (!failed && !WriteOut(batch, offset)) {
            failed = true;  // closed, or given up on at the end: what comes is dropped
        }
        // Counts the newlines not sent, so a line cut in the middle counts as dropped:
        // "ab\ncd\nef\n" stopped at offset 4 gives 2. Later batches skip the write and count from
        // offset 0, which keeps the queue emptied.
        if (failed) {
            std::scoped_lock lock(m_mutex);
            m_dropped += static_cast<std::uint64_t>(
                std::count(batch.begin() + static_cast<std::ptrdiff_t>(offset), batch.end(), '\n'));
            if (m_stop) {
                return;
            }
        }
    }
}

}  // namespace vhfhost
