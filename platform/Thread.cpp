/*
 * Runs a thread object's InitInstance, Run and ExitInstance on its own std::thread, with an atomic
 * flag to ask for the stop.
 */
#include "platform/Thread.h"

static CRuntimeClass* GetCCmdTargetClass() {
    return &CCmdTarget::classCCmdTarget;
}

CRuntimeClass CWinThread::classCWinThread = {"CWinThread", sizeof(CWinThread),  0xFFFF,
                                             nullptr,      &GetCCmdTargetClass, nullptr};

CWinThread::~CWinThread() {
    RequestStop();
    Join();
}

CRuntimeClass* CWinThread::GetRuntimeClass() const {
    return &classCWinThread;
}

int CWinThread::Run() {
    return ExitInstance();
}

BOOL CWinThread::CreateThread() {
    // A finished thread stays joinable until Join, so a restart needs Join first.
    if (m_thread.joinable()) {
        return FALSE;
    }
    m_bStop.store(false, std::memory_order_release);
    m_thread = std::thread([this] {
        if (InitInstance()) {
            Run();
        }
        ExitInstance();
    });
    return TRUE;
}

void CWinThread::Join() {
    // A thread cannot join itself, so a call from the thread's own body returns at once.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}
