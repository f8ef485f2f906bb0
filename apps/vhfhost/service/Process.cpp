#include "apps/vhfhost/service/Process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "apps/vhfhost/service/Resources.h"
#include "apps/vhfhost/service/Service.h"
#include "apps/vhfhost/service/Signals.h"
#include "host/HostSide.h"

namespace vhfhost {
namespace {

constexpr int kPipeSize = 1 << 20;

// Stdout's descriptor for frames (and stderr's for lines): a description of our own where one can
// be opened, else the descriptor itself switched to non-blocking (`restoreFlags` then holds its
// flags to put back). A regular file stays as it is: it never waits on a reader.
int FramesDescriptor(int fd, bool& own, int& restoreFlags) {
    own = false;
    restoreFlags = -1;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        return -1;
    }
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        return fd;  // a file: writes do not wait on a reader
    }
    // A pipe or a terminal opened anew is a description of our own, whose flags change
    // nothing for the other holders of stdout; a socket cannot be, so it is switched
    // for the run and switched back.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int opened = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (S_ISFIFO(st.st_mode)) {
        // Fewer, larger writes, and room for a reader's short pause.
        ::fcntl(opened >= 0 ? opened : fd, F_SETPIPE_SZ, kPipeSize);
    }
    if (opened >= 0) {
        own = true;
        return opened;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
        restoreFlags = flags;
    }
    return fd;
}

}  // namespace

ProcessSetup::ProcessSetup() {
    RaiseDescriptorLimit();
    UseSmallThreadStacks();
    const sigset_t handled = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Past a file size limit, a write fails (a full store) instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    host::PrepareProcess();
    m_framesFd = FramesDescriptor(STDOUT_FILENO, m_ownFrames, m_restoreFlags);
    m_messagesFd = FramesDescriptor(STDERR_FILENO, m_ownMessages, m_restoreMessageFlags);
    m_journal = IsJournalStream(STDERR_FILENO);
}

ProcessSetup::~ProcessSetup() {
    if (m_ownFrames) {
        ::close(m_framesFd);
    }
    if (m_restoreFlags >= 0) {
        ::fcntl(m_framesFd, F_SETFL, m_restoreFlags);
    }
    if (m_ownMessages) {
        ::close(m_messagesFd);
    }
    if (m_restoreMessageFlags >= 0) {
        ::fcntl(m_messagesFd, F_SETFL, m_restoreMessageFlags);
    }
}

}  // namespace vhfhost
