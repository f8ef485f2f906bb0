#pragma once
// A real small file system for a test: a tmpfs of a given size, mounted in a child
// process's own user and mount namespace (so no root is needed), where the child runs the
// test's body. The body cannot use the parent's assertions; it returns lines of text (its
// figures and what it was told), which the parent reads back and checks.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace vztest {

namespace detail {

inline bool WriteProcFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// In the child: a namespace of its own and the tmpfs at `dir`; false when this machine
// gives neither.
inline bool MountSmallDisk(const std::string& dir, std::size_t bytes) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        !WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return false;
    }
    const std::string options = "size=" + std::to_string(bytes);
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

inline void WriteText(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        at += static_cast<std::size_t>(n);
    }
}

inline std::string ReadText(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace detail

// Runs `body` with a tmpfs of `bytes` mounted at `dir` (an empty folder), in a child
// process; what the body returned, or nothing when no such file system can be had here
// (or the child died: then a line saying so).
inline std::optional<std::string> OnSmallDisk(const std::string& dir, std::size_t bytes,
                                              const std::function<std::string()>& body) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(out[0]);
        if (!detail::MountSmallDisk(dir, bytes)) {
            _exit(77);
        }
        const std::string text = body();
        detail::WriteText(out[1], text);
        _exit(0);
    }
    close(out[1]);
    std::string text = detail::ReadText(out[0]);
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        text += "\nthe child ended with status " + std::to_string(status);
    }
    return text;
}

}  // namespace vztest
