#include "vhf/VHFAcq.h"

#include <new>

CRuntimeClass CVHFAcq::classCVHFAcq = {"CVHFAcq",
                                       sizeof(CVHFAcq),
                                       VERSIONABLE_SCHEMA | 1,
                                       &CVHFAcq::CreateObject,
                                       &CVHFAcq::_GetBaseClass,
                                       nullptr};

CRuntimeClass* CVHFAcq::_GetBaseClass() {
    return &CZELAcqThread::classCZELAcqThread;
}

CRuntimeClass* CVHFAcq::GetRuntimeClass() const {
    return &classCVHFAcq;
}

CZELAcqThread* CVHFAcq::CreateNew(CWnd* parent) {
    return new (std::nothrow) CVHFAcq(parent);
}

CObject* CVHFAcq::CreateObject() {
    return new (std::nothrow) CVHFAcq;
}

// The window-less constructor gives the members the same start values as the window
// constructor, except for the simulated clock, which keeps the date-time default.
CVHFAcq::CVHFAcq() {
    m_hComm = -1;
}

CVHFAcq::CVHFAcq(CWnd* parent) : CZELAcqThread(parent), m_tmSimulate(2008, 1, 1, 0, 0, 0) {
    m_hComm = -1;
}

CVHFAcq::~CVHFAcq() {
    m_arrRecv.RemoveAll();
    CloseComm();
}

void CVHFAcq::Serialize(CArchive&) {}
void CVHFAcq::AssertValid() const {}
void CVHFAcq::Dump(CDumpContext&) const {}
