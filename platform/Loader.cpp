/*
 * Loads a library, runs its DllMain and undoes both when the object is destroyed. Load brackets
 * dlopen and the attach call with BeginModuleLoad and EndModuleLoad, and every path out must end
 * the bracket, since it holds the registry lock.
 */
#include "platform/Loader.h"

#include <dlfcn.h>

#include "platform/ExtensionModule.h"

namespace platform {

std::unique_ptr<CLoadedModule> CLoadedModule::Load(const std::string& path, std::string& error) {
    std::unique_ptr<CLoadedModule> module(new CLoadedModule);
    module->m_strPath = path;

    BeginModuleLoad();
    module->m_hModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->m_hModule == nullptr) {
        const char* why = dlerror();
        error = why ? why : "dlopen failed";
        EndModuleLoad();
        return nullptr;
    }
    module->m_pfnEntry = reinterpret_cast<DllEntryPoint>(dlsym(module->m_hModule, "DllMain"));
    BOOL attached = FALSE;
    if (module->m_pfnEntry == nullptr) {
        error = path + ": no entry point DllMain";
    } else {
        attached = module->m_pfnEntry(module->m_hModule, DLL_PROCESS_ATTACH, nullptr);
        if (!attached) {
            error = path + ": DllMain refused the process attach";
        }
    }
    // Ends only after DllMain, because AfxInitExtensionModule gathers records only while the load
    // is open.
    module->m_unclaimed = EndModuleLoad();
    if (!attached) {
        // The records live in the library's memory, so they leave the class list before dlclose
        // can unmap it.
        ForgetClasses(module->m_unclaimed);
        dlclose(module->m_hModule);
        module->m_hModule = nullptr;
        return nullptr;
    }
    return module;
}

CLoadedModule::~CLoadedModule() {
    // A failed Load destroys its object with a null handle, so neither the detach call nor a
    // second dlclose happens.
    if (m_hModule == nullptr) {
        return;
    }
    m_pfnEntry(m_hModule, DLL_PROCESS_DETACH, nullptr);
    ForgetClasses(m_unclaimed);
    dlclose(m_hModule);
}

void* CLoadedModule::Symbol(const char* name) const {
    return dlsym(m_hModule, name);
}

BOOL CLoadedModule::NotifyThread(DWORD reason) const {
    return m_pfnEntry(m_hModule, reason, nullptr);
}

}  // namespace platform
