#pragma once
// The module, loaded the way the host loads it: the platform loader (dlopen and DllMain),
// the exported ZELLibInit, then channels from the factories of the channel-type registry.
// Any module that registers a channel type runs; VHF is the type a channel has unless
// its configuration names another.

#include <bit>
#include <memory>
#include <string>
#include <vector>

#include "host/AcqThread.h"

namespace platform {
class CLoadedModule;
}

namespace vhfhost {

// The module to load: `option` when given, else $VZ_MODULE_PATH, else the module where
// it is installed relative to the program (lib/vazara/libvazara.so beside bin/).
std::string ResolveModulePath(const std::string& option);

class ChannelModule {
public:
    // Loads the module and calls ZELLibInit, which must register at least one channel
    // type. Null, with one line in `error`, on any failure.
    static std::unique_ptr<ChannelModule> Load(const std::string& path, std::string& error);
    // Unloads the module (DllMain withdraws its channel types). Every channel made by it
    // must be gone by then.
    ~ChannelModule();
    ChannelModule(const ChannelModule&) = delete;
    ChannelModule& operator=(const ChannelModule&) = delete;

    // A new channel from the factory registered for `type`; null if there is none or it
    // makes none.
    std::unique_ptr<CZELAcqThread> CreateChannel(const std::string& type) const;
    // The channel types registered once the module was initialised.
    const std::vector<std::string>& Types() const { return m_types; }
    bool HasType(const std::string& type) const;
    // "VHF, ECHO" for messages.
    std::string TypeList() const;
    // An exported symbol of the module; null when it exports none of that name.
    void* Symbol(const char* name) const;
    // The same as a function pointer. dlsym hands out object pointers, which POSIX
    // guarantees to hold a function's address bit for bit.
    template <typename Function>
    Function FindFunction(const char* name) const {
        static_assert(sizeof(Function) == sizeof(void*));
        return std::bit_cast<Function>(Symbol(name));
    }

    const std::string& Path() const { return m_path; }

private:
    ChannelModule() = default;

    std::unique_ptr<platform::CLoadedModule> m_module;
    std::vector<std::string> m_types;
    std::string m_path;
};

struct HostConfig;

// The first channel of `config` (read from `path`) whose type the module does not
// register, as one line naming the file, the line and the key; empty when every type is
// there.
std::string UnknownChannelType(const HostConfig& config, const std::string& path,
                               const ChannelModule& module);

}  // namespace vhfhost
