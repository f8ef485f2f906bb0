// Nothing the program writes to can hold it: with stderr and the service manager's notify
// socket both full and never read, frames still reach stdout and SIGTERM still ends the
// run.

#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

extern "C" char** environ;

// A datagram socket where $NOTIFY_SOCKET points, with the least room, never read.
class FullNotifySocket {
public:
    FullNotifySocket() : m_dir("vz-stall") {
        m_path = m_dir.Path("notify");
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int least = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_path.c_str());
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~FullNotifySocket() { close(m_fd); }
    const std::string& Path() const { return m_path; }
    bool Ok() const { return m_bound; }

private:
    vztest::TempDir m_dir;
    std::string m_path;
    int m_fd = -1;
    bool m_bound = false;
};

// Bytes waiting to be read on `fd`.
int Unread(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

TEST(VhfhostStall, AFullStderrAndNotifySocketHoldNoChannelAndNoStop) {
    vztest::Pty radio;
    ASSERT_FALSE(radio.Path().empty());
    vztest::TempConfig config("[[channel]]\nnumber = 1\nport = \"" + radio.Path() +
                              "\"\nparam = \"SLEEP:15 ACTIVE:5 CMD:3 TEST SELF\"\n");
    FullNotifySocket manager;
    ASSERT_TRUE(manager.Ok());

    // Stderr: a socket with the least room the kernel allows, never read.
    int err[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err), 0);
    const int least = 1;
    setsockopt(err[1], SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
    setsockopt(err[0], SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> env{"NOTIFY_SOCKET=" + manager.Path(), "WATCHDOG_USEC=100000",
                                 "TZ=CST-8"};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (!entry.starts_with("NOTIFY_SOCKET=") && !entry.starts_with("WATCHDOG_")) {
            env.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args{VHFHOST_PATH,     "run", config.Path(), "--no-store",
                                  "--clock-factor", "300", "--format",    "text",
                                  "--stats",        "0.02"};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, VHFHOST_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);

    // Frame lines read from stdout, up to `wait` for `count` more.
    std::string text;
    int frames = 0;
    const auto readFrames = [&](int count, std::chrono::seconds wait) {
        const int want = frames + count;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (frames < want && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = read(out[0], buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    frames += buffer[i] == '\n' ? 1 : 0;
                }
            }
        }
        return frames >= want;
    };

    ASSERT_TRUE(readFrames(1, 60s));
    // The status lines fill stderr's little room at once; wait until it holds some.
    for (int i = 0; i < 600 && Unread(err[0]) == 0; ++i) {
        readFrames(0, 0s);
        usleep(10000);
    }
    EXPECT_GT(Unread(err[0]), 0);
    // Frames go on while stderr and the notify socket stay full.
    EXPECT_TRUE(readFrames(3, 60s));

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
        readFrames(0, 0s);
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) {
            usleep(10000);
        }
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "SIGTERM was not honoured";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(out[0]);
    close(err[0]);
}

}  // namespace
