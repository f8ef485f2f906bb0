#pragma once
// Runs the built vhfhost as a child process with pipes on its three standard streams, and
// collects its output line by line. Every wait is bounded; a child still running when the
// object ends is killed. Each child runs in a folder of its own, so that what it makes
// where it stands (the default store of `run`, which one program holds at a time) is its
// own and goes with it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Spawn.h"
#include "TempDir.h"

extern char** environ;

namespace vztest {

class VhfhostProcess {
public:
    using Lines = std::vector<std::string>;
    using Predicate = std::function<bool(const std::string&)>;
    static constexpr std::chrono::milliseconds kWait{10000};

    // A value of an environment variable that stands for the stderr pipe's device and
    // inode ("dev:ino"), as systemd sets JOURNAL_STREAM for a service's stderr.
    static constexpr const char* kStderrStream = "<stderr stream>";

    // args: the command line after the program's name; env: variables to set or replace;
    // stdinFrom: a file to open as stdin in place of the pipe Write writes to; program:
    // another vhfhost than the built one (an installed copy).
    explicit VhfhostProcess(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {{"TZ", "CST-8"}},
                            const std::string& stdinFrom = "",
                            const std::string& program = VHFHOST_PATH) {
        SpawnOptions options;
        options.stdinFrom = stdinFrom;
        options.workDir = m_workDir.Dir().string();
        std::vector<std::string> envStore;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const std::string key(entry.substr(0, entry.find('=')));
            if (env.count(key) == 0) {
                envStore.emplace_back(entry);
            }
        }
        for (const auto& [key, value] : env) {
            if (value == kStderrStream) {
                options.stderrStreamVariable = key;
            } else {
                envStore.push_back(key + "=" + value);
            }
        }
        std::vector<char*> envp;
        for (std::string& e : envStore) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        std::vector<std::string> argStore{program};
        argStore.insert(argStore.end(), args.begin(), args.end());
        const SpawnedChild child = SpawnWithPipes(std::move(argStore), envp.data(), options);
        m_pid = child.pid;
        m_stdin = child.stdinFd;
        m_out[0].fd = child.stdoutFd;
        m_out[1].fd = child.stderrFd;
    }

    ~VhfhostProcess() {
        CloseStdin();
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (Stream& s : m_out) {
            if (s.fd >= 0) {
                close(s.fd);
            }
        }
    }
    VhfhostProcess(const VhfhostProcess&) = delete;
    VhfhostProcess& operator=(const VhfhostProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    void Write(std::string_view text) {
        while (!text.empty() && m_stdin >= 0) {
            const ssize_t n = write(m_stdin, text.data(), text.size());
            if (n <= 0) {
                return;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Closes the reading end of stdout, as `| head -1` does once it has its line.
    void CloseStdout() {
        if (m_out[0].fd >= 0) {
            close(m_out[0].fd);
            m_out[0].fd = -1;
        }
    }
    // Sends a signal and returns at once.
    void Signal(int sig) {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, sig);
        }
    }
    void CloseStdin() {
        if (m_stdin >= 0) {
            close(m_stdin);
            m_stdin = -1;
        }
    }

    // The first stdout (or stderr) line, from the beginning, that satisfies `match`;
    // waits for it while the child runs, up to `wait`.
    std::optional<std::string> WaitStdout(const Predicate& match,
                                          std::chrono::milliseconds wait = kWait) {
        return WaitFor(0, match, wait);
    }
    std::optional<std::string> WaitStderr(const Predicate& match,
                                          std::chrono::milliseconds wait = kWait) {
        return WaitFor(1, match, wait);
    }

    // Sends `sig` and waits for the end; the exit code, 128 + signal when killed by one,
    // or -1 when it did not end in time.
    int Stop(int sig = SIGTERM, std::chrono::milliseconds wait = kWait) {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, sig);
        }
        return Wait(wait);
    }

    // Reads all output until the child ends; its exit code as for Stop.
    int Wait(std::chrono::milliseconds wait = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (m_pid > 0 && !m_status && std::chrono::steady_clock::now() < deadline) {
            Pump(50);
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = status;
            }
        }
        if (!m_status) {
            return -1;
        }
        while (Pump(0)) {
        }
        return WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : 128 + WTERMSIG(*m_status);
    }

    // While paused, nothing is read from the child's stdout: its pipe fills, as with a
    // reader that stalls.
    void PauseStdout(bool paused) { m_stdoutPaused = paused; }

    Lines StdoutLines() const { return m_out[0].lines; }
    Lines StderrLines() const { return m_out[1].lines; }
    std::string StderrText() const {
        std::string text;
        for (const std::string& line : m_out[1].lines) {
            text += line + "\n";
        }
        return text + m_out[1].partial;
    }

private:
    TempDir m_workDir{"vhfhost-cwd"};

    struct Stream {
        int fd = -1;
        std::string partial;
        Lines lines;
    };

    std::optional<std::string> WaitFor(int which, const Predicate& match,
                                       std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::size_t seen = 0;
        while (true) {
            const Lines& lines = m_out[which].lines;
            for (; seen < lines.size(); ++seen) {
                if (match(lines[seen])) {
                    return lines[seen];
                }
            }
            if (std::chrono::steady_clock::now() >= deadline ||
                (m_out[0].fd < 0 && m_out[1].fd < 0)) {
                return std::nullopt;
            }
            Pump(50);
        }
    }

    // Reads what is there (waiting up to `ms`); false when nothing came.
    bool Pump(int ms) {
        pollfd fds[2];
        nfds_t n = 0;
        int index[2];
        for (int i = m_stdoutPaused ? 1 : 0; i < 2; ++i) {
            if (m_out[i].fd >= 0) {
                fds[n] = {m_out[i].fd, POLLIN, 0};
                index[n++] = i;
            }
        }
        if (n == 0 || poll(fds, n, ms) <= 0) {
            return false;
        }
        bool got = false;
        for (nfds_t k = 0; k < n; ++k) {
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            Stream& s = m_out[index[k]];
            char buffer[65536];
            const ssize_t r = read(s.fd, buffer, sizeof buffer);
            if (r <= 0) {
                close(s.fd);
                s.fd = -1;
                continue;
            }
            got = true;
            s.partial.append(buffer, static_cast<std::size_t>(r));
            std::size_t end;
            while ((end = s.partial.find('\n')) != std::string::npos) {
                s.lines.push_back(s.partial.substr(0, end));
                s.partial.erase(0, end + 1);
            }
        }
        return got;
    }

    pid_t m_pid = -1;
    bool m_stdoutPaused = false;
    std::optional<int> m_status;
    int m_stdin = -1;
    Stream m_out[2];
};

}  // namespace vztest
