#pragma once
// Loads a module the way the host does: dlopen(RTLD_NOW | RTLD_LOCAL), then the
// entry point DllMain with the process-attach reason; a result of 0 fails the load.
// Unloading calls DllMain with the process-detach reason, then dlclose.

#include <memory>
#include <string>
#include <vector>

#include "platform/Object.h"
#include "platform/Types.h"

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

using DllEntryPoint = BOOL (*)(HINSTANCE, DWORD, LPVOID);

namespace platform {

class CLoadedModule {
public:
    // Null on failure, with the reason in `error`.
    static std::unique_ptr<CLoadedModule> Load(const std::string& path, std::string& error);
    ~CLoadedModule();
    CLoadedModule(const CLoadedModule&) = delete;
    CLoadedModule& operator=(const CLoadedModule&) = delete;

    void* Symbol(const char* name) const;
    HINSTANCE Handle() const { return m_hModule; }
    const std::string& Path() const { return m_strPath; }
    // Calls the entry point with a thread reason; returns its result.
    BOOL NotifyThread(DWORD reason) const;

private:
    CLoadedModule() = default;
    HINSTANCE m_hModule = nullptr;
    DllEntryPoint m_pfnEntry = nullptr;
    std::string m_strPath;
    std::vector<CRuntimeClass*> m_unclaimed;
};

}  // namespace platform
