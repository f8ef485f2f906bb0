#include "host/FdPort.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace {

// A read's first call takes up to kSmallChunk bytes, onto the stack; the next, up to
// kChunk, and the ones after that whatever is left of the read's share.
constexpr std::size_t kSmallChunk = 512;
constexpr std::size_t kChunk = 4096;

}  // namespace

CFdPort::~CFdPort() {
    Close();
}

void CFdPort::Close() {
    if (m_hFd >= 0) {
        // Linux releases the descriptor even when close reports an error; never retry.
        ::close(m_hFd);
        m_hFd = -1;
    }
    m_bOutQueueEmpty = false;
    m_nWaitEvents = kNotWatched;
}

void CFdPort::SetErrno(const std::string& what, int err) {
    m_strError = what + ": " + std::strerror(err);
}

bool CFdPort::Lost(const std::string& why) {
    m_strError = Describe() + " lost: " + why;
    Close();
    return false;
}

bool CFdPort::Failed(std::size_t done, const std::string& what, int err) {
    if (done > 0) {
        return Lost(what + " after " + std::to_string(done) + " bytes: " + std::strerror(err));
    }
    SetErrno(what, err);
    return false;
}

bool CFdPort::Read(CExByteArray& into) {
    if (m_hFd < 0) {
        m_strError = Describe() + " is not open";
        return false;
    }
    constexpr int kEnded = POLLHUP | POLLERR | POLLRDHUP | POLLNVAL;
    const int seen = std::exchange(m_nWaitEvents, kNotWatched);
    const bool quiet = seen != kNotWatched && (seen & kEnded) == 0;
    if (quiet && (seen & POLLIN) == 0) {
        return true;
    }
    // The first read goes to a small buffer on the stack, so that a frame or two costs
    // neither stack pages nor room in the array beyond what they take; once a read comes
    // back full, the next ones go straight into the array, the last in one call.
    std::uint8_t small[kSmallChunk];
    std::size_t total = 0;
    while (total < kMaxReadPerCall) {
        const std::size_t want = total == 0 ? kSmallChunk
                                            : std::min(total < kChunk ? kChunk : kMaxReadPerCall,
                                                       kMaxReadPerCall - total);
        std::uint8_t* const chunk = total == 0 ? small : into.Room(want);
        const ssize_t n = ReadSome(chunk, want);
        if (n > 0) {
            if (total == 0) {
                into.Add(chunk, static_cast<int>(n));
            } else {
                into.Extend(static_cast<std::size_t>(n));
            }
            total += static_cast<std::size_t>(n);
            if (quiet && static_cast<std::size_t>(n) < want) {
                return true;  // a socket or raw tty hands over all it holds, up to `want`
            }
            continue;
        }
        if (n == 0) {
            if (ZeroReadIsEnd()) {
                return Lost("closed by the other end");
            }
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
        return Lost(std::strerror(errno));
    }
    if (total >= kMaxReadPerCall || quiet) {
        // More may be waiting, which the next pass takes; or the wait saw no hang-up.
        return true;
    }
    // A hung-up tty reads like one with nothing waiting; only poll tells them apart.
    pollfd p{m_hFd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return Lost("hung up");
    }
    return true;
}

bool CFdPort::Write(const std::uint8_t* data, std::size_t count) {
    if (m_hFd < 0) {
        m_strError = Describe() + " is not open";
        return false;
    }
    if (count == 0) {
        return true;
    }
    if (data == nullptr) {
        m_strError = "no bytes to write";
        return false;
    }
    m_bOutQueueEmpty = false;
    const auto allowed = kWriteWait + LineTime(count);
    const auto deadline = std::chrono::steady_clock::now() + allowed;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = WriteSome(data + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // After part of the frame went out the line is lost, as when time runs out: the
            // next frame must not follow half a frame.
            return Failed(done, "cannot write to " + Describe(), errno);
        }
        // The output queue is full: wait for room, within what is left of the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            const std::string why = "no room for " + std::to_string(count - done) + " of " +
                                    std::to_string(count) + " bytes within " +
                                    std::to_string(allowed.count()) + " ms";
            if (done > 0) {
                return Lost("cannot finish a write, " + why);
            }
            m_strError = "cannot write to " + Describe() + ": " + why;
            return false;
        }
        pollfd p{m_hFd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return Failed(done, "cannot wait to write to " + Describe(), errno);
        }
    }
    return true;
}

CFdGuard::~CFdGuard() {
    if (m_hFd >= 0) {
        ::close(m_hFd);
    }
}
