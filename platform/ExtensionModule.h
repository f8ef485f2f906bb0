#pragma once
// Extension-module support: how a loaded module's classes join the application's chain.

#include <cstddef>
#include <new>
#include <vector>

#include "platform/Object.h"
#include "platform/Types.h"

// One record per extension module, all zero at load.
struct AFX_EXTENSION_MODULE {
    BOOL bInitialized;
    HINSTANCE hModule;
    CRuntimeClass* pFirstSharedClass;  // classes gathered at initialisation
};

// Gathers the class records registered since the module began loading into the
// state record. Returns 0 on failure.
BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HINSTANCE hModule);

// Removes the module's library records from the chain (all of them with bAll) and
// clears the state record.
void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL bAll = FALSE);

// A link of the application's chain of extension modules. Constructing one links the
// state record's classes into the chain; the platform owns the record and destroys it
// in AfxTermExtensionModule.
class CDynLinkLibrary : public CCmdTarget {
public:
    CDynLinkLibrary(AFX_EXTENSION_MODULE& state, BOOL bSystem = FALSE);
    ~CDynLinkLibrary() override;
    CDynLinkLibrary(const CDynLinkLibrary&) = delete;
    CDynLinkLibrary& operator=(const CDynLinkLibrary&) = delete;

    // Allocation is the platform's; the nothrow form can be made to fail for tests.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;

    AFX_EXTENSION_MODULE* m_pState;
    BOOL m_bSystem;
};

namespace platform {

// Brackets the loading of one module, so that AfxInitExtensionModule knows which
// class records the module registered. Used by the loader; loads are serialised.
// EndModuleLoad returns the records registered during the load that no extension
// module gathered; they stay in the process-wide list until ForgetClasses.
void BeginModuleLoad();
std::vector<CRuntimeClass*> EndModuleLoad();
void ForgetClasses(const std::vector<CRuntimeClass*>& classes);

// Number of links in the application's chain, for tests.
int DynLinkLibraryCount();

namespace testing {
// Makes the next AfxInitExtensionModule return 0 / the next nothrow allocation of a
// CDynLinkLibrary fail.
void FailNextExtensionInit();
void FailNextDynLinkAllocation();
}  // namespace testing

}  // namespace platform
