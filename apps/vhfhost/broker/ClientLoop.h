#pragma once
// A libmosquitto client driven by poll() on a thread of ours. libmosquitto's own loop
// (mosquitto_loop_start) uses select(), which cannot watch a descriptor numbered past
// FD_SETSIZE, and a program with many channels holds more than that many.

struct mosquitto;

namespace vhfhost {

// An eventfd that wakes a poll(): signalled from any thread, drained by the poller.
class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    explicit operator bool() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    void Signal() const;
    void Drain() const;

private:
    int m_fd;
};

// libmosquitto wants a call at least this often for its keep-alive and retries.
inline constexpr int kClientMiscEveryMs = 1000;

// One round: waits until the client's socket is readable (or writable, with something
// queued), `wake` is signalled, or kClientMiscEveryMs passes, then reads, writes and keeps
// the connection alive. With no socket it waits on `wake` alone, up to `idleMs` (-1: until
// signalled). libmosquitto's code of the round; MOSQ_ERR_NO_CONN when there is no socket.
// False when poll() itself failed: the loop cannot go on.
bool DriveClientOnce(mosquitto* client, const WakeFd& wake, int idleMs, int* code = nullptr);

}  // namespace vhfhost
