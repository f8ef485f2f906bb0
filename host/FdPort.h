#pragma once
// What the serial and TCP ports share: one non-blocking file descriptor, a Read that
// drains what is waiting (bounded per call) and a Write that waits as long as its bytes
// need at the line's rate, and takes the line for lost rather than leave them half-sent.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "host/Port.h"

class CFdPort : public CPort {
public:
    ~CFdPort() override;
    CFdPort(const CFdPort&) = delete;
    CFdPort& operator=(const CFdPort&) = delete;

    void Close() final;
    bool IsOpen() const final { return m_hFd >= 0; }
    int Handle() const final { return m_hFd; }
    int WaitHandle() const final { return m_hFd; }
    void SawWait(int revents) final { m_nWaitEvents = revents; }
    // A lost connection or vanished device closes the port; bytes read before the loss
    // are appended all the same. After a wait that watched the descriptor and saw no end
    // of the line, a read shorter than asked for ends the drain (nothing more is waiting),
    // and a wait that saw nothing to read spares the read.
    bool Read(CExByteArray& into) final;
    bool Write(const std::uint8_t* data, std::size_t count) final;
    std::string LastError() const final { return m_strError; }

    // Most bytes one Read takes, so that a flood cannot hold up a pass.
    static constexpr std::size_t kMaxReadPerCall = 64 * 1024;
    // Time one Write allows beyond what its bytes need at the line's rate. A Write that
    // runs out of time with part of its bytes gone closes the port: the far end got the
    // start of a frame, and the next attempt must begin on a fresh line.
    static constexpr std::chrono::milliseconds kWriteWait{1000};

protected:
    CFdPort() = default;

    // One system call each; they return what read(2) and write(2) return.
    virtual ssize_t ReadSome(std::uint8_t* into, std::size_t size) = 0;
    virtual ssize_t WriteSome(const std::uint8_t* data, std::size_t size) = 0;
    // True where a read of 0 bytes is the end of the stream (sockets). A raw tty with
    // VMIN=0 also reads 0 bytes when nothing is waiting.
    virtual bool ZeroReadIsEnd() const = 0;
    // How long `count` bytes take at the line's rate, beyond the queues between (nothing
    // where the line has no rate of its own).
    virtual std::chrono::milliseconds LineTime(std::size_t /*count*/) const { return {}; }

    void SetError(std::string text) { m_strError = std::move(text); }
    // `what`, a colon and the text of `err`.
    void SetErrno(const std::string& what, int err);

    int m_hFd = -1;
    // The output queue was seen empty and nothing was written since: it still is.
    bool m_bOutQueueEmpty = false;

private:
    bool Lost(const std::string& why);
    // A write that failed with `err` after `done` bytes: lost when some went out, else only
    // failed.
    bool Failed(std::size_t done, const std::string& what, int err);

    std::string m_strError;
    // What the wait before the coming Read saw (CPort::SawWait); good for one Read.
    int m_nWaitEvents = kNotWatched;
};

// Closes the descriptor it holds unless it was released; for the failure paths of Open.
class CFdGuard {
public:
    explicit CFdGuard(int fd) : m_hFd(fd) {}
    ~CFdGuard();
    CFdGuard(const CFdGuard&) = delete;
    CFdGuard& operator=(const CFdGuard&) = delete;
    int Get() const { return m_hFd; }
    int Release() {
        const int fd = m_hFd;
        m_hFd = -1;
        return fd;
    }

private:
    int m_hFd;
};
