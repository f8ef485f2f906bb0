#include "apps/vhfhost/run/Module.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "apps/vhfhost/config/Config.h"
#include "host/ChannelInfo.h"
#include "host/HostSide.h"
#include "platform/Loader.h"

// Where the module lies relative to the program's folder; the build tree has the same
// layout as an installed one.
#ifndef VZ_MODULE_FROM_BIN
#define VZ_MODULE_FROM_BIN "../lib/vazara/libvazara.so"
#endif

namespace vhfhost {
namespace {

std::filesystem::path ProgramDirectory() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

}  // namespace

std::string ResolveModulePath(const std::string& option) {
    if (!option.empty()) {
        return option;
    }
    if (const char* env = std::getenv("VZ_MODULE_PATH"); env != nullptr && *env != '\0') {
        return env;
    }
    const std::filesystem::path dir = ProgramDirectory();
    if (dir.empty()) {
        return VZ_MODULE_FROM_BIN;
    }
    return (dir / VZ_MODULE_FROM_BIN).lexically_normal().string();
}

std::unique_ptr<ChannelModule> ChannelModule::Load(const std::string& path, std::string& error) {
    std::unique_ptr<ChannelModule> module(new ChannelModule);
    module->m_path = path;
    std::string why;
    module->m_module = platform::CLoadedModule::Load(path, why);
    if (!module->m_module) {
        // The loader's reason often begins with the path again.
        if (why.starts_with(path + ": ")) {
            why.erase(0, path.size() + 2);
        }
        error = "cannot load module " + path + ": " + why;
        return nullptr;
    }
    const auto init = module->FindFunction<void (*)()>("ZELLibInit");
    if (init == nullptr) {
        error = path + ": the module does not export ZELLibInit";
        return nullptr;
    }
    init();
    module->m_types = host::ChannelTypeNames();
    if (module->m_types.empty()) {
        error = path + ": ZELLibInit registered no channel type";
        return nullptr;
    }
    return module;
}

ChannelModule::~ChannelModule() = default;

std::unique_ptr<CZELAcqThread> ChannelModule::CreateChannel(const std::string& type) const {
    return HasType(type) ? host::CreateChannel(type, nullptr) : nullptr;
}

bool ChannelModule::HasType(const std::string& type) const {
    return std::find(m_types.begin(), m_types.end(), type) != m_types.end();
}

std::string ChannelModule::TypeList() const {
    std::string list;
    for (const std::string& type : m_types) {
        list += (list.empty() ? "" : ", ") + type;
    }
    return list;
}

void* ChannelModule::Symbol(const char* name) const {
    return m_module->Symbol(name);
}

std::string UnknownChannelType(const HostConfig& config, const std::string& path,
                               const ChannelModule& module) {
    for (std::size_t i = 0; i < config.channels.size(); ++i) {
        const ChannelConfig& c = config.channels[i];
        if (!module.HasType(c.type)) {
            return path + ":" + std::to_string(c.line) + ": channel[" + std::to_string(i) +
                   "].type: " + c.type + " is not a channel type of " + module.Path() +
                   " (it has " + module.TypeList() + ")";
        }
    }
    return {};
}

}  // namespace vhfhost
