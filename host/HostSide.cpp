#include "host/HostSide.h"

#include <mutex>

namespace host {
namespace {

struct DefaultSink {
    std::mutex mutex;
    MessageSink sink;
};

DefaultSink& Default() {
    static DefaultSink sink;
    return sink;
}

}  // namespace

void CChannelSide::SetPort(std::unique_ptr<CPort> port) {
    CZELAcqThread& t = m_thread;
    t.m_pPort = std::move(port);
    t.m_hComm = -1;
    t.m_bTriedOpen = false;
    t.m_bPortDown = false;
    // A new port starts with the plain interval, not with a wait that failures of the former port
    // had doubled.
    t.m_reopenWait = t.m_reopenInterval;
}

std::unique_ptr<CPort> CChannelSide::TakePort() {
    m_thread.m_hComm = -1;
    return std::move(m_thread.m_pPort);
}

CPort* CChannelSide::GetPort() const {
    return m_thread.m_pPort.get();
}

void CChannelSide::SetMessageSink(MessageSink sink) {
    m_thread.m_sink = std::move(sink);
}

void CChannelSide::SetOutput(std::unique_ptr<CChannelOutput> output) {
    m_thread.m_pOutput = std::move(output);
}

CChannelOutput* CChannelSide::Output() const {
    return m_thread.m_pOutput.get();
}

void CChannelSide::SetReceiveTrace(ReceiveTrace trace) {
    m_thread.m_receiveTrace = std::move(trace);
}

void CChannelSide::SetReopenInterval(std::chrono::milliseconds interval) {
    m_thread.m_reopenInterval = interval;
    m_thread.m_reopenWait = interval;
}

void CChannelSide::SetPollInterval(std::chrono::milliseconds interval) {
    m_thread.m_pollInterval = interval;
}

void CChannelSide::SetPassHook(std::function<void()> hook) {
    m_thread.m_passHook = std::move(hook);
}

void CChannelSide::SetBeforePassHook(std::function<void()> hook) {
    m_thread.m_beforePassHook = std::move(hook);
}

void CChannelSide::SetSwitchHook(std::function<void(CZELCommand*)> hook) {
    m_thread.m_switchHook = std::move(hook);
}

void CChannelSide::QueueCommand(std::unique_ptr<CZELCommand> command) {
    {
        std::scoped_lock lock(m_thread.m_csCommand);
        m_thread.m_arrCommand.push_back(std::move(command));
    }
    // Woken after the lock is gone, so the loop does not run straight into a held mutex.
    m_thread.Wake();
}

void CChannelSide::QueueRelayItem(const void* data, std::size_t size) {
    // Copied before locking, so the lock covers only the push and the caller may reuse data
    // afterwards.
    void* item = AllocRelayItem(data, size);
    if (item == nullptr) {
        return;
    }
    {
        std::scoped_lock lock(m_thread.m_csRelay);
        m_thread.m_arrRelayIn.push_back(item);
    }
    m_thread.Wake();
}

CRejectCounters& CChannelSide::Rejects() const {
    return *m_thread.m_pRejects;
}

void CChannelSide::SetDefaultMessageSink(MessageSink sink) {
    DefaultSink& d = Default();
    std::scoped_lock lock(d.mutex);
    d.sink = std::move(sink);
}

MessageSink CChannelSide::DefaultMessageSink() {
    DefaultSink& d = Default();
    std::scoped_lock lock(d.mutex);
    // Returned as a copy, so the caller can run it without holding the mutex.
    return d.sink;
}

}  // namespace host
