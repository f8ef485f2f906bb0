#pragma once
// The port a channel thread talks through. The thread owns one port object; the real
// implementations (serial tty, TCP serial server) and the scripted in-memory port used
// by tests and the demo (host/MemoryPort.h) sit behind this interface. The host sets a
// channel's port (host/HostSide.h); a module reaches it only through the thread's calls.

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/ExByteArray.h"

class CPort {
public:
    virtual ~CPort() = default;

    // Opens (or reopens) the port; true when it is open afterwards.
    virtual bool Open() = 0;
    // Closes the port; harmless when closed.
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // A small number naming the open port (a file descriptor for real ports); -1 when closed.
    virtual int Handle() const = 0;
    // A descriptor that polls readable while bytes are waiting (or the port has failed),
    // for the host's loop to wait on; -1 when there is none, and the loop polls.
    virtual int WaitHandle() const { return -1; }
    // What the host's loop saw of WaitHandle in the wait before the coming pass: its poll
    // events (0: not ready), or kNotWatched when the wait did not watch it. A port may
    // trust it to make fewer calls in the next Read; a wrapper hands it on.
    static constexpr int kNotWatched = -1;
    virtual void SawWait(int /*revents*/) {}
    // Appends the bytes that are waiting, without blocking. Returns false when the port
    // failed (it is then closed); true otherwise, also when nothing was waiting.
    virtual bool Read(CExByteArray& into) = 0;
    // Writes all bytes; false when they could not be written.
    virtual bool Write(const std::uint8_t* data, std::size_t count) = 0;
    // Line state: the result is nonzero when the state could be read; `errors` holds
    // error flags, `queued` the bytes still waiting to go out.
    virtual int State(std::uint32_t& errors, std::uint32_t& queued) = 0;
    // For messages: what the port is ("/dev/ttyUSB0", "tcp://host:port", "memory").
    virtual std::string Describe() const = 0;
    // Why the last Open, Read or Write failed, for messages; empty when nothing failed.
    virtual std::string LastError() const { return {}; }
};
