#pragma once
// What the end-to-end benchmarks run the host program with: a loopback server its TCP
// channels connect to, the program as a child process whose stdout lines are handed to
// a callback as they come, and the CPU time its threads have used.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/Spawn.h"

extern char** environ;

namespace vzbench {

using SteadyClock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kStartWait{20};

// A listening socket on 127.0.0.1 and a free port.
class Listener {
public:
    Listener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(m_fd, 4096) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            m_port = ntohs(addr.sin_port);
        }
    }
    ~Listener() {
        for (int fd : m_conns) {
            close(fd);
        }
        close(m_fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t Port() const { return m_port; }
    // Takes connections until there are `n`, in the order they were made; false when they
    // did not come within `wait`.
    bool Accept(int n, std::chrono::milliseconds wait = kStartWait) {
        const auto deadline = SteadyClock::now() + wait;
        while (static_cast<int>(m_conns.size()) < n) {
            pollfd p{m_fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - SteadyClock::now());
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
                return false;
            }
            const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                m_conns.push_back(fd);
            }
        }
        return true;
    }
    const std::vector<int>& Connections() const { return m_conns; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_conns;
};

inline bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // A blocking send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
        // closed peer into an error return instead of a SIGPIPE that would end the benchmark.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `data` `times` over to every connection at once, round robin as each has room.
inline bool FeedAll(const std::vector<int>& fds, const std::vector<std::uint8_t>& data, int times) {
    // Bytes sent per connection, counted across all repeats. `data` must not be empty and `times`
    // must be positive, since `open` falls only when a send completes a connection.
    std::vector<std::size_t> sent(fds.size(), 0);
    const std::size_t total = data.size() * static_cast<std::size_t>(times);
    std::size_t open = fds.size();
    while (open > 0) {
        std::vector<pollfd> p;
        // Finished connections are left out of `p`, so its indexes drift from those of `fds`: with
        // the second of three done, p[1] is fds[2] and which[1] is 2.
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (sent[i] < total) {
                p.push_back({fds[i], POLLOUT, 0});
                which.push_back(i);
            }
        }
        // The 20 seconds limit one wait with no socket ready, not the whole transfer.
        if (poll(p.data(), p.size(), 20000) <= 0) {
            return false;
        }
        for (std::size_t k = 0; k < p.size(); ++k) {
            if ((p[k].revents & POLLOUT) == 0) {
                continue;
            }
            const std::size_t i = which[k];
            // The position within the current repeat: with 100 bytes of data and 250 sent, the
            // next send starts at 50 and offers the remaining 50.
            const std::size_t at = sent[i] % data.size();
            // The accepted sockets are blocking, so without MSG_DONTWAIT one full connection would
            // stall the others. EAGAIN just leaves it for the next round.
            const ssize_t n =
                send(fds[i], data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) {
                return false;
            }
            sent[i] += n > 0 ? static_cast<std::size_t>(n) : 0;
            if (sent[i] >= total) {
                --open;
            }
        }
    }
    return true;
}

using vztest::TempFile;

// Raises this process's soft descriptor limit to the hard one: the benchmarks of many
// channels hold a connection for each.
inline void RaiseOwnDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

inline std::size_t DescriptorLimit() {
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<std::size_t>(limit.rlim_max) : 0;
}

// A child process; its stdout lines go to `onLine` on a thread of their own (or its
// stdout is never read, when `onLine` is empty); its stderr lines are kept.
class Child {
public:
    using OnLine = std::function<void(std::string_view line, SteadyClock::time_point at)>;

    Child(const std::vector<std::string>& args, OnLine onLine) : m_onLine(std::move(onLine)) {
        const vztest::SpawnedChild child = vztest::SpawnWithPipes(args, environ);
        m_pid = child.pid;
        m_stdin = child.stdinFd;
        m_stdout = child.stdoutFd;
        m_stderr = child.stderrFd;
        // The readers use `this`, so they start in the constructor body, once all members, even
        // those declared after the threads, are initialised.
        if (m_onLine) {
            m_outThread = std::thread([this] { ReadLines(m_stdout, true); });
        }
        m_errThread = std::thread([this] { ReadLines(m_stderr, false); });
    }
    ~Child() {
        // A set m_status means the process is already reaped and its id may belong to another
        // process, so it must not be signalled.
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            Wait(std::chrono::seconds(10));
        }
        close(m_stdin);
        if (m_outThread.joinable()) {
            m_outThread.join();
        }
        if (m_errThread.joinable()) {
            m_errThread.join();
        }
        // Closed only after the joins: a descriptor closed under a running reader could be reused
        // by another open and read by mistake.
        close(m_stdout);
        close(m_stderr);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    void Write(std::string_view text) { (void)!write(m_stdin, text.data(), text.size()); }

    // The first stderr line that starts with `prefix` (from the beginning), waiting for it.
    std::optional<std::string> WaitStderr(std::string_view prefix,
                                          std::chrono::milliseconds wait = kStartWait) {
        std::unique_lock lock(m_mutex);
        std::optional<std::string> found;
        m_changed.wait_for(lock, wait, [&] {
            for (const std::string& line : m_errLines) {
                if (line.compare(0, prefix.size(), prefix) == 0) {
                    found = line;
                    return true;
                }
            }
            return m_errEnded;
        });
        return found;
    }
    // Waits until `n` stderr lines contain `text`; false after `wait`.
    bool WaitStderrCount(std::string_view text, std::size_t n, std::chrono::milliseconds wait) {
        std::unique_lock lock(m_mutex);
        std::size_t count = 0;
        m_changed.wait_for(lock, wait, [&] {
            count = 0;
            for (const std::string& line : m_errLines) {
                count += line.find(text) != std::string::npos ? 1 : 0;
            }
            return count >= n || m_errEnded;
        });
        return count >= n;
    }
    std::string Stderr() const {
        std::scoped_lock lock(m_mutex);
        std::string text;
        for (const std::string& line : m_errLines) {
            text += line + "\n";
        }
        return text;
    }

    // The exit code, or -1 when it did not end in time.
    int Wait(std::chrono::milliseconds wait) {
        const auto deadline = SteadyClock::now() + wait;
        while (!m_status && SteadyClock::now() < deadline) {
            int status = 0;
            // A process can be reaped only once, so the status is kept and later calls answer from
            // it. A child ended by a signal also gives -1.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = status;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_status && WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1;
    }

    // The process's resident memory now, in KiB (0 when it cannot be read).
    long RssKb() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
        std::string key;
        while (in >> key) {
            if (key == "VmRSS:") {
                long kb = 0;
                in >> kb;
                return kb;
            }
            in.ignore(4096, '\n');
        }
        return 0;
    }

    // CPU time the process's threads have used so far (the scheduler's own account).
    std::int64_t CpuNs() const {
        std::int64_t total = 0;
        const std::string dir = "/proc/" + std::to_string(m_pid) + "/task";
        // The directory disappears once Wait has reaped the child, and the result is then 0, so
        // take the reading before that.
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) {
            return 0;
        }
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            // The first field of schedstat is the thread's time on the CPU in nanoseconds. A
            // thread that ends before its file is read adds nothing.
            std::ifstream in(dir + "/" + e->d_name + "/schedstat");
            std::int64_t ns = 0;
            if (in >> ns) {
                total += ns;
            }
        }
        closedir(d);
        return total;
    }

private:
    void ReadLines(int fd, bool out) {
        std::vector<char> buffer(1 << 20);
        std::string partial;
        for (;;) {
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            // Taken once per read and before any callback, so lines that arrive together share one
            // time and a slow callback does not shift it.
            const auto at = SteadyClock::now();
            std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = chunk.find('\n')) != std::string_view::npos) {
                std::string_view line = chunk.substr(0, end);
                // Only a line split across reads is copied: after "ab", the chunk "c\nde\n" gives
                // "abc" by way of `partial`, then "de" straight from the buffer.
                if (!partial.empty()) {
                    partial.append(line);
                    line = partial;
                }
                if (out) {
                    // Runs on the reader thread, and the view is good only during the call, as it
                    // points into `buffer` or `partial`.
                    m_onLine(line, at);
                } else {
                    std::scoped_lock lock(m_mutex);
                    m_errLines.emplace_back(line);
                }
                partial.clear();
                chunk.remove_prefix(end + 1);
            }
            partial.append(chunk);
            if (!out) {
                m_changed.notify_all();
            }
        }
        if (!out) {
            // Set under the lock so that WaitStderr cannot miss the change between testing its
            // predicate and going to sleep.
            std::scoped_lock lock(m_mutex);
            m_errEnded = true;
        }
        m_changed.notify_all();
    }

    OnLine m_onLine;
    pid_t m_pid = -1;
    std::optional<int> m_status;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::thread m_outThread;
    std::thread m_errThread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_errLines;
    bool m_errEnded = false;
};

}  // namespace vzbench
