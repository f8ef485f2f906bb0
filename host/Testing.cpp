/*
 * Stores test callbacks in a channel thread's hook members, going through one struct so that
 * access to them stays in one place; setting a hook replaces the previous one.
 */
#include "host/Testing.h"

namespace host::testing {

struct CThreadAccess {
    static void SetSwitchHook(CZELAcqThread& t, std::function<void(CZELCommand*)> hook) {
        t.m_switchHook = std::move(hook);
    }
    static void SetCloseHook(CZELAcqThread& t, std::function<void()> hook) {
        t.m_closeHook = std::move(hook);
    }
};

void SetSwitchHook(CZELAcqThread& thread, std::function<void(CZELCommand*)> hook) {
    CThreadAccess::SetSwitchHook(thread, std::move(hook));
}

void SetCloseHook(CZELAcqThread& thread, std::function<void()> hook) {
    CThreadAccess::SetCloseHook(thread, std::move(hook));
}

}  // namespace host::testing
