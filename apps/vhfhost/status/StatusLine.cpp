/*
 * Prints the host's status from a thread that sleeps in poll on two descriptors, one for SIGUSR1
 * and one for stopping. A signal or the end of a period leads to a report, which takes a snapshot
 * of the counters and writes it to the output as JSON or as readable lines. Each snapshot is then
 * kept, so that the next readable report can give rates since it.
 */
#include "apps/vhfhost/status/StatusLine.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

namespace vhfhost {
namespace {

sigset_t ReportSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    return set;
}

// Text that is not valid UTF-8 is dumped with replacement characters; the default handler would
// throw from the reporting thread.
constexpr auto kJsonReplace = nlohmann::ordered_json::error_handler_t::replace;

}  // namespace

StatusReporter::StatusReporter(const HostCounters& counters, Output& output, FrameFormat format,
                               double periodSeconds)
    : m_counters(counters), m_output(output), m_format(format), m_period(periodSeconds) {
    const sigset_t set = ReportSet();
    // Non-blocking, so that the loop that drains it ends when nothing is pending instead of
    // hanging there.
    m_signalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

StatusReporter::~StatusReporter() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!write(m_stopFd, &one, sizeof one);
        // The thread polls both descriptors, so it has to end before they are closed.
        m_thread.join();
    }
    for (int fd : {m_signalFd, m_stopFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    // SIGUSR1 stays blocked (ProcessSetup): one that comes from now on waits unread.
}

void StatusReporter::Start() {
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { Loop(); });
    }
}

void StatusReporter::Report() {
    StatusSnapshot now = TakeSnapshot(m_counters);
    if (m_format == FrameFormat::Json) {
        for (const ChannelStatus& c : now.channels) {
            nlohmann::ordered_json j;
            j["status"] = "channel";
            j["now"] = FormatLocalTimeWithOffset(static_cast<std::time_t>(now.now));
            // Merged after the first two keys, which therefore stay at the front of the ordered
            // object.
            j.update(ChannelToJson(c, now.now));
            nlohmann::ordered_json rejects = nlohmann::ordered_json::array();
            for (const RejectRow& row : now.rejects) {
                if (row.channel == c.number) {
                    rejects.push_back(RejectToJson(row));
                }
            }
            j["rejected_bytes"] = std::move(rejects);
            m_output.Report(j.dump(-1, ' ', false, kJsonReplace));
        }
        for (const RejectRow& row : now.rejects) {
            // Channel 0 marks rejections that belong to no single channel; they get lines of their
            // own after the channels.
            if (row.channel == 0) {
                nlohmann::ordered_json j;
                j["status"] = "rejected";
                j.update(RejectToJson(row));
                m_output.Report(j.dump(-1, ' ', false, kJsonReplace));
            }
        }
    } else {
        for (const std::string& line : StatusLines(now, m_previous ? &*m_previous : nullptr)) {
            m_output.Note("status: " + line);
        }
    }
    m_previous = std::move(now);
}

void StatusReporter::Loop() {
    using Clock = std::chrono::steady_clock;
    // Zero, negative, infinite and NaN periods leave poll without a timeout, and are not cast to a
    // clock duration.
    const bool periodic = m_period > 0 && std::isfinite(m_period);
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(periodic ? m_period : 0));
    Clock::time_point next = Clock::now() + period;
    for (;;) {
        int timeout = -1;
        if (periodic) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        const int rc = poll(fds, 2, timeout);
        // Looked at first, so a stop wins over a signal that is pending too.
        if (rc > 0 && fds[1].revents != 0) {
            return;
        }
        if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            while (read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            Report();
        } else if (periodic && Clock::now() >= next) {
            Report();
            next += period;
            // Missed periods are skipped, not made up for: with a period of 5 s, due at 100 and
            // finished at 112, the next would be 105, so it becomes 117.
            if (next < Clock::now()) {
                next = Clock::now() + period;
            }
        }
    }
}

}  // namespace vhfhost
