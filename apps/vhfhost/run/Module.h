#pragma once
// The module, loaded the way the host loads it: the platform loader (dlopen and DllMain),
// the exported ZELLibInit, then channels from the channel-type registry.

#include <array>
#include <memory>
#include <string>

#include "apps/vhfhost/run/Members.h"
#include "host/AcqThread.h"

class CVHFAcq;

namespace platform {
class CLoadedModule;
}

namespace vhfhost {

// The module to load: `option` when given, else $VZ_MODULE_PATH, else the module where
// it is installed relative to the program (lib/vazara/libvazara.so beside bin/).
std::string ResolveModulePath(const std::string& option);

class VhfModule {
public:
    // Loads the module, checks that every member of the table resolves, and calls
    // ZELLibInit. Null, with one line in `error`, on any failure.
    static std::unique_ptr<VhfModule> Load(const std::string& path, std::string& error);
    // Unloads the module (DllMain withdraws the channel type). Every channel made by it
    // must be gone by then.
    ~VhfModule();
    VhfModule(const VhfModule&) = delete;
    VhfModule& operator=(const VhfModule&) = delete;

    // A new channel of type VHF from the registry's factory; null if it makes none.
    std::unique_ptr<CZELAcqThread> CreateChannel() const;
    // The channel as the module's class, or null when it is some other class.
    static CVHFAcq* AsVhf(CZELAcqThread* channel);
    // Calls a non-virtual member on a channel. Not during a pass on the same object.
    void Call(Member member, CVHFAcq& channel) const;

    const std::string& Path() const { return m_path; }

private:
    VhfModule() = default;

    std::unique_ptr<platform::CLoadedModule> m_module;
    std::array<MemberFunction, static_cast<std::size_t>(Member::Count)> m_members{};
    std::string m_path;
};

}  // namespace vhfhost
