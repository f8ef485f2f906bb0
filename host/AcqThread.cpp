#include "host/AcqThread.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "host/HostSide.h"
#include "host/Rejects.h"
#include "platform/Clock.h"

namespace {

CRuntimeClass* GetCWinThreadClass() {
    return &CWinThread::classCWinThread;
}

}  // namespace

// The entries follow MFC's layout: there is no create function, so an object cannot be made from
// this record alone, and the function entry leads to the base class's record.
CRuntimeClass CZELAcqThread::classCZELAcqThread = {"CZELAcqThread", sizeof(CZELAcqThread), 0xFFFF,
                                                   nullptr,         &GetCWinThreadClass,   nullptr};

CZELAcqThread::CZELAcqThread() : m_pRejects(std::make_unique<host::CRejectCounters>()) {}
CZELAcqThread::CZELAcqThread(CWnd* parent)
    : CWinThread(parent), m_pRejects(std::make_unique<host::CRejectCounters>()) {}

CZELAcqThread::~CZELAcqThread() {
    RequestStop();
    Join();
    for (void* item : m_arrRelayIn) {
        ReleaseRelayItem(item);
    }
}

CRuntimeClass* CZELAcqThread::GetRuntimeClass() const {
    return &classCZELAcqThread;
}

namespace {

void OnWakeSignal(int) {}

// Set once the wake signal's handler is in place for the process.
std::atomic<bool> g_wakeHandler{false};

// Blocks the wake signal on the calling thread; the mask to wait under, with the signal
// let through.
sigset_t BlockWakeSignal(int signal) {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, signal);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &wake, &before);
    sigdelset(&before, signal);
    return before;
}

// A thread's first allocation attaches it to one of malloc's arenas (mapping a new one
// while there are fewer than the cores allow) and makes the thread's cache of freed
// blocks. A channel's thread that waits for its radio allocates nothing until its first
// frame: done at its start instead, the first frame's pass costs what any other does.
void AttachAllocator() {
    void* volatile block = std::malloc(1);
    std::free(block);
}

}  // namespace

void host::PrepareProcess() {
    // Without a handler a wake-up would not end the wait: ppoll starts again after a
    // signal that is ignored.
    struct sigaction action {};
    action.sa_handler = OnWakeSignal;
    sigemptyset(&action.sa_mask);
    if (::sigaction(CZELAcqThread::WakeSignal(), &action, nullptr) == 0) {
        g_wakeHandler.store(true, std::memory_order_release);
    }
}

int CZELAcqThread::Run() {
    if (!g_wakeHandler.load(std::memory_order_acquire)) {
        // A program that made no settings at start (a test, a tool): the same handler, now.
        host::PrepareProcess();
    }
    m_waitMask = BlockWakeSignal(WakeSignal());
    AttachAllocator();
    {
        std::scoped_lock lock(m_wakeMutex);
        m_runThread = ::pthread_self();
        m_bRunning = true;
    }
    const int status = RunPasses();
    std::scoped_lock lock(m_wakeMutex);
    m_bRunning = false;
    return status;
}

int CZELAcqThread::RunPasses() {
    while (!StopRequested()) {
        m_bReadBytes = false;
        if (m_beforePassHook) {
            m_beforePassHook();
        }
        {
            // What the protocols reject during the pass is this channel's.
            const host::CCountRejectsInto counting(*m_pRejects, this);
            SingleStep();
        }
        SendRelayData();
        if (m_passHook) {
            m_passHook();
        }
        WaitForWork();
    }
    return ExitInstance();
}

// The stop flag is set before the wake-up. In the other order the loop could use up the wake-up,
// find no stop and go back to sleep.
void CZELAcqThread::RequestStop() {
    CWinThread::RequestStop();
    Wake();
}

int CZELAcqThread::WakeSignal() {
    return SIGURG;
}

void CZELAcqThread::Wake() {
    std::scoped_lock lock(m_wakeMutex);
    if (m_bRunning) {
        ::pthread_kill(m_runThread, WakeSignal());
    }
}

void CZELAcqThread::WaitForWork() {
    using std::chrono::nanoseconds;
    std::optional<nanoseconds> wait = NextTimedNeed();
    const auto atMost = [&wait](nanoseconds d) {
        if (!wait || d < *wait) {
            wait = d;
        }
    };
    // POLLRDHUP: the port's Read then knows to read on to the end of the stream.
    pollfd fds[1] = {{-1, POLLIN | POLLRDHUP, 0}};
    if (m_pPort && m_pPort->IsOpen()) {
        const int fd = m_pPort->WaitHandle();
        if (fd >= 0 && (m_bReadBytes || !m_bWokeOnPort)) {
            fds[0].fd = fd;
        } else {
            atMost(m_pollInterval);
        }
    }
    if (StopRequested()) {
        return;
    }
    timespec timeout{};
    if (wait) {
        const std::int64_t n = std::max<std::int64_t>(wait->count(), 0);
        timeout.tv_sec = static_cast<std::time_t>(n / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(n % 1'000'000'000);
    }
    // A wake-up signal, pending or coming, ends the wait with EINTR.
    const int rc = ::ppoll(fds, 1, wait ? &timeout : nullptr, &m_waitMask);
    m_bWokeOnPort = rc > 0 && fds[0].fd >= 0 && fds[0].revents != 0;
    if (m_pPort) {
        // ppoll looks at the descriptor before it takes a signal: an interrupted wait saw
        // it not ready.
        const bool seen = fds[0].fd >= 0 && (rc >= 0 || errno == EINTR);
        m_pPort->SawWait(seen ? (rc > 0 ? fds[0].revents : 0) : CPort::kNotWatched);
    }
}

std::optional<std::chrono::nanoseconds> CZELAcqThread::NextTimedNeed() {
    using std::chrono::nanoseconds;
    std::optional<nanoseconds> wait;
    const auto atMost = [&wait](nanoseconds d) {
        if (!wait || d < *wait) {
            wait = d;
        }
    };
    if (m_pPort && !m_pPort->IsOpen()) {
        // The next attempt to reopen it.
        const auto next = m_lastOpenAttempt + m_reopenWait;
        atMost(m_bTriedOpen
                   ? std::max(nanoseconds(next - std::chrono::steady_clock::now()), nanoseconds(0))
                   : nanoseconds(0));
    }
    if (!m_arrRelayOut.empty()) {
        // A relay frame whose write failed is tried again.
        atMost(m_pollInterval);
    }
    // Clock times: every new minute (the test mode's frames and the host's own minute
    // work), a command's due time, and every second while a due command waits (to wake
    // its radio, for the radio to listen, or for the port's output queue to empty).
    const std::time_t now = platform::CClock::Now();
    // The start of the next minute: a now of 125 gives (2 + 1) * 60 = 180.
    std::time_t at = (now / 60 + 1) * 60;
    {
        std::scoped_lock lock(m_csCommand);
        for (const std::unique_ptr<CZELCommand>& command : m_arrCommand) {
            if (command->m_nState == CZELCommand::kStateWritten) {
                break;  // written: it holds back the rest until the host takes it out
            }
            const std::time_t due = command->m_tmDue.GetTime();
            // With now at 125, a command due at 150 gives 150, and one due at 100 gives 126, so an
            // overdue command is looked at each second instead of spinning the loop.
            at = std::min(at, due > now ? due : now + 1);
        }
    }
    const std::optional<nanoseconds> untilClock = platform::CClock::RealTimeUntil(at);
    atMost(untilClock ? *untilClock : nanoseconds(m_pollInterval));
    return wait;
}

int CZELAcqThread::ReOpenComm() {
    if (!m_pPort) {
        m_hComm = -1;
        return 0;
    }
    if (!m_pPort->IsOpen()) {
        const auto now = std::chrono::steady_clock::now();
        if (m_bTriedOpen && now - m_lastOpenAttempt < m_reopenWait) {
            return 0;
        }
        m_bTriedOpen = true;
        m_lastOpenAttempt = now;
        if (m_pPort->Open()) {
            if (m_bPortDown) {
                ReportMsg(0, m_nChannel, 1,
                          m_pPort->Describe() + (m_bEverOpened ? " open again" : " opened"));
            }
            m_bPortDown = false;
            m_bEverOpened = true;
            m_reopenWait = m_reopenInterval;
        } else {
            if (!m_bPortDown) {
                ReportMsg(0, m_nChannel, 1, PortFailure("cannot open " + m_pPort->Describe()));
            }
            m_bPortDown = true;
            m_reopenWait = std::min(std::max(m_reopenWait * 2, m_reopenInterval),
                                    m_reopenInterval * host::CChannelSide::kReopenBackoffLimit);
        }
    }
    m_hComm = m_pPort->IsOpen() ? m_pPort->Handle() : -1;
    return m_hComm != -1;
}

// These defaults do nothing, so a channel type overrides those it needs.
void CZELAcqThread::SingleStep() {}
bool CZELAcqThread::Initialize() {
    return true;
}
int CZELAcqThread::ReturnAck(const std::uint8_t*, int, CRTUDef*) {
    return 0;
}
int CZELAcqThread::AddRelayString(int, const std::string&) {
    return 0;
}
int CZELAcqThread::AddString(const std::string&) {
    return 0;
}
void CZELAcqThread::SendString() {}
void CZELAcqThread::SendRelayData() {}
void CZELAcqThread::SendBufferData() {}
// The signature is the host's interface; the stand-in keeps nothing.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void CZELAcqThread::AddBufferData(CExByteArray*, CTime, std::string, int) {}
void CZELAcqThread::SaveRTUData(RTUData*) {}

// The hook runs while the port is still open. PortLost closes the port directly and does not run
// it.
void CZELAcqThread::CloseComm() {
    if (m_closeHook) {
        m_closeHook();
    }
    if (m_pPort) {
        m_pPort->Close();
    }
    m_hComm = -1;
}

int CZELAcqThread::ReceiveFromComm(CExByteArray& into) {
    if (!m_pPort || !m_pPort->IsOpen()) {
        m_hComm = -1;
        return 0;
    }
    // The buffer may hold bytes from earlier reads; the old size marks where the new ones start,
    // so the trace sees only those.
    const int before = into.GetSize();
    const bool read = m_pPort->Read(into);
    // Bytes received on this channel: into.GetSize() - before.
    m_bReadBytes = m_bReadBytes || into.GetSize() > before;
    if (m_receiveTrace && into.GetSize() > before) {
        m_receiveTrace(into.Span().subspan(static_cast<std::size_t>(before)));
    }
    if (!read) {
        // What the port delivered before the loss is new all the same: the caller goes on
        // with it now, as nothing may follow it.
        PortLost();
        return into.GetSize() > before ? 1 : 0;
    }
    return 1;
}

void CZELAcqThread::TraceReceived(std::span<const std::uint8_t> bytes) const {
    if (m_receiveTrace && !bytes.empty()) {
        m_receiveTrace(bytes);
    }
}

// A failed write returns 0 but counts as a lost port only if the port has closed itself; otherwise
// it stays open for another try.
int CZELAcqThread::WriteToComm(const std::uint8_t* data, int count) {
    if (!m_pPort || !m_pPort->IsOpen() || count < 0 || (data == nullptr && count > 0)) {
        return 0;
    }
    if (m_pPort->Write(data, static_cast<std::size_t>(count))) {
        return 1;
    }
    if (!m_pPort->IsOpen()) {
        // The port closed itself rather than leave a frame half-sent.
        PortLost();
    }
    return 0;
}

// Callers must have a port. The retry wait counts from the last open attempt, not from the loss,
// so a port that was open for longer than the interval may be reopened at once.
void CZELAcqThread::PortLost() {
    // A later pass reopens the port.
    m_pPort->Close();
    m_hComm = -1;
    if (!m_bPortDown) {
        ReportMsg(0, m_nChannel, 1, PortFailure(m_pPort->Describe() + " lost"));
    }
    m_bPortDown = true;
    m_reopenWait = m_reopenInterval;
}

void CZELAcqThread::ReportMsg(int a, int b, int c, const std::string& text) {
    if (m_sink) {
        m_sink(a, b, c, text);
        return;
    }
    // The channel's own sink takes precedence over the default; with neither, the message is
    // dropped.
    const MessageSink sink = host::CChannelSide::DefaultMessageSink();
    if (sink) {
        sink(a, b, c, text);
    }
}

int CZELAcqThread::GetCommChState(std::uint32_t& first, std::uint32_t& second) {
    // Cleared first, so the caller has defined values even without a port.
    first = 0;
    second = 0;
    if (!m_pPort) {
        return 0;
    }
    return m_pPort->State(first, second);
}

void CZELAcqThread::SwitchCommand(CZELCommand* command) {
    if (m_switchHook) {
        m_switchHook(command);
    }
}

std::string CZELAcqThread::PortFailure(const std::string& fallback) const {
    const std::string why = m_pPort ? m_pPort->LastError() : std::string();
    return why.empty() ? fallback : why;
}
