#pragma once
// Life under a service manager: the notify protocol and the journal's stream on stderr.
// Outside systemd both do nothing and cost nothing. A notify message is sent without
// waiting: a manager whose socket queue is full misses it (it is counted), and the
// program goes on (sd_notify would wait for room).

#include <chrono>
#include <cstdint>
#include <string>

namespace vhfhost {

// Tells the service manager how the program is, when $NOTIFY_SOCKET names one.
class ServiceNotifier {
public:
    ServiceNotifier();
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // READY=1 with a status line: the channels are started.
    void Ready(const std::string& status);
    // STATUS= line, sent only when it changed.
    void Status(const std::string& status);
    // RELOADING=1: a new configuration is being applied (Ready follows).
    void Reloading();
    // STOPPING=1.
    void Stopping();
    // WATCHDOG=1: the program is alive.
    void Watchdog();

    // How often Watchdog must come (half the manager's WatchdogSec); zero when the
    // manager keeps no watchdog on this process.
    std::chrono::microseconds WatchdogInterval() const { return m_watchdog; }
    // Messages the manager's socket had no room for.
    std::uint64_t Missed() const { return m_missed; }

private:
    void Send(const std::string& state);

    std::chrono::microseconds m_watchdog{0};
    std::string m_status;
    int m_socket = -1;  // connected to $NOTIFY_SOCKET; -1: no manager listens
    std::uint64_t m_missed = 0;
};

// True when `fd` is the journal's stream ($JOURNAL_STREAM names its device and inode):
// lines written there may then carry a syslog priority prefix such as "<3>".
bool IsJournalStream(int fd);

}  // namespace vhfhost
