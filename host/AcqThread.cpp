#include "host/AcqThread.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "host/HostSide.h"
#include "host/Rejects.h"

namespace {

CRuntimeClass* GetCWinThreadClass() {
    return &CWinThread::classCWinThread;
}

}  // namespace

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

int CZELAcqThread::Run() {
    while (!StopRequested()) {
        {
            // What the protocols reject during the pass is this channel's.
            const host::CCountRejectsInto counting(*m_pRejects);
            SingleStep();
        }
        SendRelayData();
        if (m_passHook) {
            m_passHook();
        }
        std::this_thread::sleep_for(m_pollInterval);
    }
    return ExitInstance();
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
                ReportMsg(0, m_nChannel, 1, m_pPort->Describe() + " open again");
            }
            m_bPortDown = false;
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
    const int before = into.GetSize();
    const bool read = m_pPort->Read(into);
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
    const MessageSink sink = host::CChannelSide::DefaultMessageSink();
    if (sink) {
        sink(a, b, c, text);
    }
}

int CZELAcqThread::GetCommChState(std::uint32_t& first, std::uint32_t& second) {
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
