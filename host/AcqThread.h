#pragma once
// The host's acquisition-thread base class. Each channel type derives from it; the host
// drives the object through its virtual operations, one pass at a time. What the host
// itself does with a channel (its port, message sink, queues) is in host/HostSide.h.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "host/ExByteArray.h"
#include "host/Records.h"
#include "platform/CriticalSection.h"
#include "platform/Thread.h"
#include "platform/Time.h"

class CPort;
namespace host {
class CChannelOutput;
class CChannelSide;
class CRejectCounters;
namespace testing {
struct CThreadAccess;
}
}  // namespace host

// Receives one message line: three integers and a text (GBK bytes, unconverted).
using MessageSink = std::function<void(int, int, int, const std::string&)>;
// Sees each piece of bytes that enters one channel's receive path, as it enters.
using ReceiveTrace = std::function<void(std::span<const std::uint8_t>)>;

class CZELAcqThread : public CWinThread {
public:
    static CRuntimeClass classCZELAcqThread;

    CZELAcqThread();
    explicit CZELAcqThread(CWnd* parent);
    ~CZELAcqThread() override;
    CZELAcqThread(const CZELAcqThread&) = delete;
    CZELAcqThread& operator=(const CZELAcqThread&) = delete;

    CRuntimeClass* GetRuntimeClass() const override;

    // The host's loop: passes of SingleStep and SendRelayData until asked to stop. Between
    // passes it waits for the port's bytes, a wake-up (queued work, stop) or the next
    // timed need, whichever comes first.
    int Run() override;
    void RequestStop() override;
    // Ends the loop's current wait: for a host thread that changed the channel's lists.
    void Wake();
    // The signal that carries a wake-up to the loop's thread. Standard signals do not
    // queue, so wake-ups before the wait come as one; its default is to be ignored, so a
    // stray one harms nothing. Its handler, an empty one, is installed for the process by
    // host::PrepareProcess (host/HostSide.h).
    static int WakeSignal();

    virtual int ReOpenComm();
    virtual void SingleStep();
    virtual bool Initialize();
    virtual int ReturnAck(const std::uint8_t* data, int count, CRTUDef* def);
    virtual int AddRelayString(int kind, const std::string& text);
    virtual int AddString(const std::string& text);
    virtual void SendString();
    virtual void SendRelayData();
    virtual void SendBufferData();
    virtual void AddBufferData(CExByteArray* data, CTime time, std::string text, int kind);
    virtual void SaveRTUData(RTUData* data);

    // Closes the port; harmless when it is closed.
    void CloseComm();
    // Appends the bytes waiting on the port; nonzero on success (also with no bytes), and
    // when the port was lost after it delivered bytes (it is closed all the same).
    int ReceiveFromComm(CExByteArray& into);
    // Writes bytes to the port; nonzero when written.
    int WriteToComm(const std::uint8_t* data, int count);
    // One message line to the host.
    void ReportMsg(int a, int b, int c, const std::string& text);
    // The port's line state; nonzero result when it could be read.
    int GetCommChState(std::uint32_t& first, std::uint32_t& second);
    // Hands back a command whose write failed.
    void SwitchCommand(CZELCommand* command);
    // Shows bytes that entered the receive path some other way than ReceiveFromComm (test
    // frames) to the host's trace of the channel, if it keeps one.
    void TraceReceived(std::span<const std::uint8_t> bytes) const;

    int m_nChannel = 0;
    std::string m_strChannel;
    int m_hComm = -1;
    CCommandList m_arrCommand;
    CCriticalSection m_csCommand;
    CRelayItemList m_arrRelayIn;
    CRelayFrameList m_arrRelayOut;
    CCriticalSection m_csRelay;

private:
    friend class host::CChannelSide;
    friend struct host::testing::CThreadAccess;

    // Waits until the next pass is due.
    void WaitForWork();
    // The real time until the next timed need of the loop; none when it has none.
    std::optional<std::chrono::nanoseconds> NextTimedNeed();
    // The port failed: it is closed, the loss reported once, and reopening waits.
    void PortLost();
    // The port's own account of its last failure, or `fallback` when it gives none.
    std::string PortFailure(const std::string& fallback) const;

    std::unique_ptr<CPort> m_pPort;
    std::unique_ptr<host::CRejectCounters> m_pRejects;
    // Where the host's protocols hand this channel's decoded frames; none: the default.
    std::unique_ptr<host::CChannelOutput> m_pOutput;
    MessageSink m_sink;
    ReceiveTrace m_receiveTrace;
    std::function<void(CZELCommand*)> m_switchHook;
    std::function<void()> m_closeHook;
    std::function<void()> m_passHook;
    std::function<void()> m_beforePassHook;
    std::chrono::milliseconds m_reopenInterval{0};
    std::chrono::milliseconds m_pollInterval{20};
    std::chrono::milliseconds m_reopenWait{0};
    std::chrono::steady_clock::time_point m_lastOpenAttempt{};
    bool m_bTriedOpen = false;
    // The port was lost or would not open, and that has been reported.
    bool m_bPortDown = false;
    bool m_bEverOpened = false;  // a port that comes up after failing is "opened" the first time
    // A wake-up is a signal to the channel's own thread (kWakeSignal), blocked there but
    // during the loop's wait, so that a channel holds no descriptor beyond its port's.
    // Set while Run runs: a wake-up outside it has no thread to go to, and the next Run
    // makes a pass before it waits.
    std::mutex m_wakeMutex;
    bool m_bRunning = false;
    pthread_t m_runThread{};
    sigset_t m_waitMask{};  // the thread's mask with the wake signal let through
    // Run's passes, once the thread takes wake-ups.
    int RunPasses();
    // The last pass read bytes from the port; a port that polls readable and yields
    // nothing is polled at the poll interval instead, so the loop never spins on it.
    bool m_bReadBytes = false;
    bool m_bWokeOnPort = false;
};
