#include "apps/vhfhost/service/Service.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>

namespace vhfhost {

ServiceNotifier::ServiceNotifier() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        m_watchdog = std::chrono::microseconds(usec / 2);
    }
}

void ServiceNotifier::Send(const std::string& state) {
    // Without $NOTIFY_SOCKET this returns at once; a failed send changes nothing here.
    sd_notify(0, state.c_str());
}

void ServiceNotifier::Ready(const std::string& status) {
    m_status = status;
    Send("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::Status(const std::string& status) {
    if (status != m_status) {
        m_status = status;
        Send("STATUS=" + status);
    }
}

void ServiceNotifier::Reloading() {
    Send("RELOADING=1");
}

void ServiceNotifier::Stopping() {
    Send("STOPPING=1");
}

void ServiceNotifier::Watchdog() {
    Send("WATCHDOG=1");
}

bool IsJournalStream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace vhfhost
