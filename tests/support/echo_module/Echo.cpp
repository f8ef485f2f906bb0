// The smallest channel module: a channel type ECHO whose channel writes back what its
// port brings, and says on a message line how many bytes it echoed. It exports only what
// every module does (DllMain, ZELLibInit) and registers its type with its factory.
#include <new>
#include <string>

#include "host/VERUDAR.h"
#include "platform/ExtensionModule.h"
#include "platform/Loader.h"

#define ECHO_EXPORT __attribute__((visibility("default")))

namespace {

class CEchoAcq : public CZELAcqThread {
public:
    explicit CEchoAcq(CWnd* parent) : CZELAcqThread(parent) {}

    void SingleStep() override {
        if (m_hComm == -1 && (ReOpenComm(), m_hComm == -1)) {
            return;
        }
        CExByteArray bytes;
        if (ReceiveFromComm(bytes) != 0 && bytes.GetSize() > 0) {
            const bool written = WriteToComm(bytes.GetData(), bytes.GetSize()) != 0;
            ReportMsg(1, 0, 2,
                      (written ? "echoed " : "could not echo ") + std::to_string(bytes.GetSize()) +
                          " bytes");
        }
    }
};

CZELAcqThread* CreateEcho(CWnd* parent) {
    return new (std::nothrow) CEchoAcq(parent);
}

AFX_EXTENSION_MODULE s_module = {};

}  // namespace

extern "C" ECHO_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        return AfxInitExtensionModule(s_module, instance);
    }
    if (reason == DLL_PROCESS_DETACH) {
        CChannelInfo::Unregister("ECHO");
        AfxTermExtensionModule(s_module, FALSE);
    }
    return 1;
}

extern "C" ECHO_EXPORT void ZELLibInit() {
    CChannelInfo::Register("ECHO", 1, "", "Echo",
                           reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&CreateEcho)));
}
