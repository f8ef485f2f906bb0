/*
 * Turns the state of the run into a list of problems and into Prometheus text. ReadProcess samples
 * the process from /proc/self, and LegsToPrometheus writes that sample after the figures of the
 * legs, leaving out the families of an absent leg. HealthProblems decides alone what counts as
 * unhealthy, and the vazara_healthy gauge is derived from its result, so a new reason belongs
 * there. CommandsToPrometheus appends to a Metrics that its caller is already building. Apart from
 * the start time, no state is kept between calls, so each call works from what it is given and
 * from what the kernel reports at that moment.
 */
#include "apps/vhfhost/status/Health.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vhfhost {
namespace {

// Taken before main: the time the program started.
const double kStartTime =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Adds the write-ahead log to the main file, because recent writes may still be in the log alone.
// A file that cannot be examined counts as 0: with 4096 bytes in the store and no log the result
// is 4096, with a log of 8192 bytes it is 12288.
std::uint64_t FileBytes(const std::string& path) {
    std::uint64_t total = 0;
    for (const std::string& file : {path, path + "-wal"}) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return total;
}

}  // namespace

// Each of the three sources is read on its own: if one cannot be opened or parsed, its fields keep
// their zeros and the others are still filled in. The caller gets no error, so a 0 may also mean
// that the value could not be read.
ProcessStatus ReadProcess() {
    ProcessStatus p;
    p.startTime = kStartTime;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name in parentheses may hold spaces: the fields count from its end.
    if (const std::size_t close = text.rfind(')'); close != std::string::npos && ticks > 0) {
        // Skips the parenthesis and the space after it. From "7 (a b) S 1 ..." this leaves "S 1
        // ...", so the first word read is field 3. The search runs from the back because the name
        // may itself hold a closing parenthesis.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        // utime and stime are fields 14 and 15; the state (field 3) comes first here.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) {
                utime = std::strtoull(field.c_str(), nullptr, 10);
            } else if (i == 15) {
                stime = std::strtoull(field.c_str(), nullptr, 10);
            }
        }
        // The kernel counts in clock ticks: with 100 ticks a second, a utime of 250 and an stime
        // of 50 give 3.0 seconds. A line that ends early leaves the missing counts at 0.
        p.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
    }
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (statm >> size >> resident && page > 0) {
        p.residentBytes = resident * static_cast<unsigned long long>(page);
    }
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            // Leaves out "." and ".."; the other entries are named by descriptor number.
            p.openFds += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
        // The count is unsigned, so the test keeps a 0 from wrapping round to a huge number.
        p.openFds -= p.openFds > 0 ? 1 : 0;  // the descriptor of the listing itself
    }
    return p;
}

// The store counts as failed as soon as it has a problem text. The broker has to be both
// disconnected and marked as failing, so a connection that is still being set up is no problem
// yet. Dropped stdout or stderr output does not make the run unhealthy. The store's reason comes
// first when both legs fail.
std::vector<std::string> HealthProblems(const LegsStatus& legs) {
    std::vector<std::string> problems;
    if (legs.store && !legs.store->problem.empty()) {
        problems.push_back("store: " + legs.store->problem + "; " +
                           std::to_string(legs.store->held) + " frame(s) held in memory");
    }
    if (legs.broker && !legs.broker->connected && legs.broker->failing) {
        problems.push_back("broker: " + legs.broker->problem + "; " +
                           std::to_string(legs.broker->backlog) + " frame(s) not yet forwarded");
    }
    return problems;
}

// Sample is given labels and a value but no metric name, so each one has to follow the Family call
// it belongs to. Moving a Sample past the next Family would file it under the wrong metric.
std::string LegsToPrometheus(const LegsStatus& legs, const ProcessStatus& process) {
    Metrics m;
    m.Family("vazara_build_info", "gauge", "The program's version.");
    m.Sample(Label("version", VZ_VERSION), std::uint64_t{1});
    m.Family("vazara_healthy", "gauge", "1 while every leg works (as /healthz answers 200).");
    m.Sample("", std::uint64_t{HealthProblems(legs).empty() ? 1u : 0u});

    if (legs.stdoutDropped) {
        m.Family("vazara_stdout_dropped_frames_total", "counter",
                 "Frames not written to stdout because its reader did not keep up.");
        m.Sample("", *legs.stdoutDropped);
    }
    m.Family("vazara_stderr_dropped_lines_total", "counter",
             "Message lines not written to stderr because it did not keep up.");
    m.Sample("", legs.stderrDropped);
    if (const std::optional<StoreStats>& s = legs.store) {
        m.Family("vazara_store_written_frames_total", "counter", "Frames written to the store.");
        m.Sample("", s->written);
        m.Family("vazara_store_write_errors_total", "counter",
                 "Opens and writes of the store that failed.");
        m.Sample("", s->writeErrors);
        m.Family("vazara_store_held_frames", "gauge",
                 "Frames held in memory until the store takes them.");
        m.Sample("", s->held);
        m.Family("vazara_store_dropped_frames_total", "counter",
                 "Frames dropped from memory while the store could not be written.");
        m.Sample("", s->dropped);
        m.Family("vazara_store_file_bytes", "gauge", "Size of the store file and its journal.");
        m.Sample("", FileBytes(legs.storePath));
    }
    if (const std::optional<ForwarderStats>& b = legs.broker) {
        m.Family("vazara_mqtt_connected", "gauge", "1 while the broker connection is up.");
        m.Sample("", std::uint64_t{b->connected ? 1u : 0u});
        m.Family("vazara_mqtt_backlog_frames", "gauge",
                 "Frames in the store the broker has not acknowledged yet.");
        m.Sample("", static_cast<std::uint64_t>(b->backlog));
        m.Family("vazara_mqtt_published_frames_total", "counter",
                 "Frames published to the broker (again after a lost connection).");
        m.Sample("", b->published);
        m.Family("vazara_mqtt_acknowledged_frames_total", "counter",
                 "Frames the broker acknowledged.");
        m.Sample("", b->acknowledged);
        m.Family("vazara_mqtt_last_acknowledged_timestamp_seconds", "gauge",
                 "When the broker last acknowledged a frame (Unix time; 0: never).");
        // The cast comes before the division to keep the fraction: 1500 ms becomes 1.5 s. A 0
        // stays 0 and so keeps its meaning of never.
        m.Sample("", static_cast<double>(b->lastAcknowledgedMs) / 1000);
    }
    // The hook is optional, and calling an empty std::function would throw.
    if (legs.moreMetrics) {
        legs.moreMetrics(m);
    }

    m.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent.");
    m.Sample("", process.cpuSeconds);
    m.Family("process_resident_memory_bytes", "gauge", "Resident memory size.");
    m.Sample("", process.residentBytes);
    m.Family("process_open_fds", "gauge", "Open file descriptors.");
    m.Sample("", process.openFds);
    m.Family("process_start_time_seconds", "gauge", "Start time of the process (Unix time).");
    m.Sample("", process.startTime);
    return m.Take();
}

// The family is announced once, before the loop, and the samples of all RTUs go under it. With no
// counts the family stays without samples. Events that never happened are written too, with the
// value 0, so a series exists before its first event.
void CommandsToPrometheus(Metrics& m, const std::vector<RtuCommandCounts>& counts) {
    m.Family("vazara_commands_total", "counter",
             "Command outcome events, by channel, RTU and event (refusals included).");
    for (const RtuCommandCounts& c : counts) {
        // Ends in a comma because the event label is appended below, giving for example
        // channel="1",rtu="7",event="queued".
        const std::string where =
            "channel=\"" + std::to_string(c.channel) + "\",rtu=\"" + std::to_string(c.rtu) + "\",";
        const std::pair<const char*, std::uint64_t> events[] = {
            {"queued", c.queued},   {"wakeup", c.wakeups},         {"written", c.written},
            {"failed", c.failed},   {"handed_back", c.handedBack}, {"expired", c.expired},
            {"dropped", c.dropped}, {"refused", c.refused}};
        for (const auto& [event, count] : events) {
            m.Sample(where + "event=\"" + event + "\"", count);
        }
    }
}

}  // namespace vhfhost
