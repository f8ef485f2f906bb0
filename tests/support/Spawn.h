#pragma once
// Child processes for the end-to-end tests and benchmarks: started with pipes on their
// three standard streams, and the temporary files their command lines name.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vztest {

struct SpawnedChild {
    pid_t pid = -1;
    int stdinFd = -1;   // ours to write
    int stdoutFd = -1;  // ours to read
    int stderrFd = -1;
};

struct SpawnOptions {
    // A file opened as stdin in place of the pipe.
    std::string stdinFrom;
    // A variable set to the stderr pipe's "device:inode", as systemd sets JOURNAL_STREAM
    // for a service whose stderr is the journal.
    std::string stderrStreamVariable;
    // The child's working directory; empty: ours.
    std::string workDir;
};

// Runs argv[0] with `envp` (null-terminated, as for execve).
inline SpawnedChild SpawnWithPipes(std::vector<std::string> args, char* const* envp,
                                   const SpawnOptions& options = {}) {
    SpawnedChild child;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return child;
    }
    std::vector<std::string> envStore;
    std::vector<char*> envWithStream;
    struct stat st {};
    if (!options.stderrStreamVariable.empty() && fstat(err[1], &st) == 0) {
        for (char* const* e = envp; *e != nullptr; ++e) {
            envStore.emplace_back(*e);
        }
        envStore.push_back(options.stderrStreamVariable + "=" + std::to_string(st.st_dev) + ":" +
                           std::to_string(st.st_ino));
        for (std::string& e : envStore) {
            envWithStream.push_back(e.data());
        }
        envWithStream.push_back(nullptr);
        envp = envWithStream.data();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdinFrom.empty()) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.stdinFrom.c_str(),
                                         O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (!options.workDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    }
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    child.stdinFd = in[1];
    child.stdoutFd = out[0];
    child.stderrFd = err[0];
    return child;
}

// A file of the given text (its name ends in `suffix`), removed at the end.
class TempFile {
public:
    explicit TempFile(const std::string& text, const std::string& suffix = ".toml") {
        std::string name = "/tmp/vz-test-XXXXXX" + suffix;
        const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
        m_path = name;
        if (fd >= 0) {
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
    }
    ~TempFile() { unlink(m_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace vztest
