// The module's ties to the host: the class record joins the platform's class list while
// the library loads, DllMain links it into the application's chain of extension modules,
// and ZELLibInit tells the host about the channel type and its factory.

#include <new>

#include "host/ChannelInfo.h"
#include "platform/ExtensionModule.h"
#include "platform/Loader.h"
#include "vhf/Export.h"
#include "vhf/VHFAcq.h"

namespace {

AFX_EXTENSION_MODULE s_extensionModule = {};

// Runs during the library's static initialisation, before DllMain's process attach.
const AFX_CLASSINIT s_classInit(&CVHFAcq::classCVHFAcq);

}  // namespace

extern "C" VZ_EXPORT BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
    switch (dwReason) {
        case DLL_PROCESS_ATTACH:
            if (!AfxInitExtensionModule(s_extensionModule, hInstance)) {
                return 0;
            }
            // The platform owns the link and destroys it in AfxTermExtensionModule. If it
            // cannot be allocated the module still loads, only without a link in the chain.
            new (std::nothrow) CDynLinkLibrary(s_extensionModule, FALSE);
            break;
        case DLL_PROCESS_DETACH:
            // Withdraw the channel type while the module's classes are still reachable.
            CChannelInfo::Unregister("VHF");
            AfxTermExtensionModule(s_extensionModule, FALSE);
            break;
        default:
            break;
    }
    return 1;
}

extern "C" VZ_EXPORT void ZELLibInit() {
    // The registry keeps the factory as a generic procedure address (through void (*)(),
    // the type that converts to any function pointer type without a warning); the host
    // calls it back with its real signature. The label is GBK, handed over unconverted.
    auto factory = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&CVHFAcq::CreateNew));
    CChannelInfo::Register("VHF", 1, "", "\xCC\xD8\xB8\xDF\xC6\xB5\xD0\xC5\xB5\xC0", factory);
}
