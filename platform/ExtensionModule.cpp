/*
 * Keeps one registry, guarded by a mutex, of the application's class list and the chain of
 * extension modules, and moves class records between the two while a library loads.
 * BeginModuleLoad marks the end of the list, static initialisers append records through
 * AfxClassInit, AfxInitExtensionModule takes those past the mark into the module's own list, and
 * EndModuleLoad returns the rest. FromName reaches gathered classes only through a CDynLinkLibrary
 * link, so a module without one keeps its classes out of lookups.
 */
#include "platform/ExtensionModule.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// The process-wide class list (the application's own classes and those that a loading
// module has registered but not yet gathered) and the chain of extension modules.
struct ClassRegistry {
    // Recursive because BeginModuleLoad leaves it locked while the same thread goes on to
    // AfxClassInit and AfxInitExtensionModule, which lock it again.
    std::recursive_mutex mutex;
    std::vector<CRuntimeClass*> appClasses;
    std::vector<CDynLinkLibrary*> chain;
    // Size of appClasses when the load began. With 5 records before and 2 registered by the
    // module, the mark is 5 and indices 5 and 6 are the module's.
    std::size_t loadMark = 0;
    bool loading = false;
    bool failNextInit = false;
    bool failNextAlloc = false;
};

ClassRegistry& Registry() {
    static ClassRegistry* registry = new ClassRegistry;  // outlives every static destructor
    return *registry;
}

CRuntimeClass* FindInList(CRuntimeClass* first, const char* name) {
    for (CRuntimeClass* c = first; c != nullptr; c = c->m_pNextClass) {
        if (std::strcmp(c->m_lpszClassName, name) == 0) {
            return c;
        }
    }
    return nullptr;
}

}  // namespace

void AfxClassInit(CRuntimeClass* cls) {
    ClassRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    r.appClasses.push_back(cls);
}

CRuntimeClass* CRuntimeClass::FromName(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    ClassRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    // The application's list is searched first, so its class wins over a module's class of the
    // same name; among modules the earliest link wins.
    for (CRuntimeClass* c : r.appClasses) {
        if (std::strcmp(c->m_lpszClassName, name) == 0) {
            return c;
        }
    }
    for (CDynLinkLibrary* link : r.chain) {
        if (CRuntimeClass* c = FindInList(link->m_pState->pFirstSharedClass, name)) {
            return c;
        }
    }
    return nullptr;
}

BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HINSTANCE hModule) {
    ClassRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    if (r.failNextInit) {
        r.failNextInit = false;
        return FALSE;
    }
    // A repeated call must stop here: the records have already left appClasses, and resetting
    // pFirstSharedClass would lose them.
    if (state.bInitialized) {
        return TRUE;
    }
    state.hModule = hModule;
    state.pFirstSharedClass = nullptr;
    if (r.loading) {
        // Move the records registered since the load began into the module's own list,
        // keeping their registration order.
        CRuntimeClass** tail = &state.pFirstSharedClass;
        for (std::size_t i = r.loadMark; i < r.appClasses.size(); ++i) {
            *tail = r.appClasses[i];
            (*tail)->m_pNextClass = nullptr;
            // tail is the address of the pointer to fill next, so the first record lands in
            // pFirstSharedClass without a special case.
            tail = &(*tail)->m_pNextClass;
        }
        // What stays past the mark is what EndModuleLoad reports as unclaimed, so gathered records
        // have to go.
        r.appClasses.resize(r.loadMark);
    }
    state.bInitialized = TRUE;
    return TRUE;
}

void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL bAll) {
    ClassRegistry& r = Registry();
    // Links are collected first and deleted afterwards, because each destructor erases its link
    // from the chain and would invalidate the loop over it.
    std::vector<CDynLinkLibrary*> doomed;
    {
        std::scoped_lock lock(r.mutex);
        for (CDynLinkLibrary* link : r.chain) {
            if (link->m_pState == &state && (bAll || !link->m_bSystem)) {
                doomed.push_back(link);
            }
        }
    }
    for (CDynLinkLibrary* link : doomed) {
        delete link;
    }
    std::scoped_lock lock(r.mutex);
    for (CRuntimeClass* c = state.pFirstSharedClass; c != nullptr;) {
        CRuntimeClass* next = c->m_pNextClass;
        c->m_pNextClass = nullptr;
        c = next;
    }
    // Clears bInitialized too, so a later AfxInitExtensionModule on this record starts afresh.
    state = AFX_EXTENSION_MODULE{};
}

CDynLinkLibrary::CDynLinkLibrary(AFX_EXTENSION_MODULE& state, BOOL bSystem)
    : m_pState(&state), m_bSystem(bSystem) {
    ClassRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    r.chain.push_back(this);
}

CDynLinkLibrary::~CDynLinkLibrary() {
    ClassRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    std::erase(r.chain, this);
}

void* CDynLinkLibrary::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ClassRegistry& r = Registry();
    {
        std::scoped_lock lock(r.mutex);
        if (r.failNextAlloc) {
            // The flag is used up by one allocation, so the next one succeeds normally.
            r.failNextAlloc = false;
            return nullptr;
        }
    }
    return std::malloc(size);
}

void* CDynLinkLibrary::operator new(std::size_t size) {
    // Goes through the nothrow form, so a forced failure shows up here as bad_alloc.
    void* p = operator new(size, std::nothrow);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void CDynLinkLibrary::operator delete(void* p) noexcept {
    std::free(p);
}

namespace platform {

void BeginModuleLoad() {
    ClassRegistry& r = Registry();
    r.mutex.lock();  // held until EndModuleLoad: loads are serialised
    r.loading = true;
    r.loadMark = r.appClasses.size();
}

std::vector<CRuntimeClass*> EndModuleLoad() {
    ClassRegistry& r = Registry();
    // Copied before the unlock, after which another thread may append records of its own. The call
    // must come from the thread that called BeginModuleLoad, as that thread owns the mutex.
    std::vector<CRuntimeClass*> unclaimed(r.appClasses.begin() + static_cast<long>(r.loadMark),
                                          r.appClasses.end());
    r.loading = false;
    r.mutex.unlock();
    return unclaimed;
}

void ForgetClasses(const std::vector<CRuntimeClass*>& classes) {
    ClassRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    std::erase_if(r.appClasses, [&](CRuntimeClass* c) {
        return std::find(classes.begin(), classes.end(), c) != classes.end();
    });
}

int DynLinkLibraryCount() {
    ClassRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    return static_cast<int>(r.chain.size());
}

namespace testing {
void FailNextExtensionInit() {
    ClassRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    r.failNextInit = true;
}
void FailNextDynLinkAllocation() {
    ClassRegistry& r = Registry();
    std::scoped_lock lock(r.mutex);
    r.failNextAlloc = true;
}
}  // namespace testing

}  // namespace platform
