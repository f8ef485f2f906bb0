#pragma once
// Thread base of the class library. The owner of a thread object decides whether it
// runs on a thread of its own (CreateThread) or is driven from elsewhere.

#include <atomic>
#include <thread>

#include "platform/Object.h"

class CWinThread : public CCmdTarget {
public:
    static CRuntimeClass classCWinThread;

    CWinThread() = default;
    explicit CWinThread(CWnd* parent) : m_pMainWnd(parent) {}
    ~CWinThread() override;
    CRuntimeClass* GetRuntimeClass() const override;

    virtual BOOL InitInstance() { return TRUE; }
    virtual int Run();
    virtual int ExitInstance() { return 0; }

    // Runs InitInstance, Run and ExitInstance on a new thread.
    BOOL CreateThread();
    // Asks Run to return; Join waits for the thread. A derived class that waits for work
    // extends it to end the wait.
    virtual void RequestStop() { m_bStop.store(true, std::memory_order_release); }
    bool StopRequested() const { return m_bStop.load(std::memory_order_acquire); }
    void Join();

    CWnd* m_pMainWnd = nullptr;

private:
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};
