#include "apps/vhfhost/run/Module.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/ChannelInfo.h"
#include "host/HostSide.h"
#include "platform/Loader.h"
#include "vhf/VHFAcq.h"

// Where the module lies relative to the program's folder; the build tree has the same
// layout as an installed one.
#ifndef VZ_MODULE_FROM_BIN
#define VZ_MODULE_FROM_BIN "../lib/vazara/libvazara.so"
#endif

namespace vhfhost {
namespace {

constexpr const char* kChannelType = "VHF";

std::filesystem::path ProgramDirectory() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

// A symbol's address as a function pointer of the given type. dlsym hands out object
// pointers, which POSIX guarantees to hold a function's address bit for bit.
template <typename Function>
Function AsFunction(void* symbol) {
    static_assert(sizeof(Function) == sizeof(void*));
    return std::bit_cast<Function>(symbol);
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

std::unique_ptr<VhfModule> VhfModule::Load(const std::string& path, std::string& error) {
    std::unique_ptr<VhfModule> module(new VhfModule);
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
    for (const MemberInfo& info : Members()) {
        void* symbol = module->m_module->Symbol(info.symbol);
        if (symbol == nullptr) {
            error = path + ": the module does not export " + info.symbol;
            return nullptr;
        }
        module->m_members[static_cast<std::size_t>(info.member)] =
            AsFunction<MemberFunction>(symbol);
    }
    void* init = module->m_module->Symbol("ZELLibInit");
    if (init == nullptr) {
        error = path + ": the module does not export ZELLibInit";
        return nullptr;
    }
    AsFunction<void (*)()>(init)();
    if (!host::FindChannelType(kChannelType)) {
        error = path + ": ZELLibInit registered no channel type VHF";
        return nullptr;
    }
    return module;
}

VhfModule::~VhfModule() = default;

std::unique_ptr<CZELAcqThread> VhfModule::CreateChannel() const {
    return host::CreateChannel(kChannelType, nullptr);
}

CVHFAcq* VhfModule::AsVhf(CZELAcqThread* channel) {
    if (channel == nullptr) {
        return nullptr;
    }
    const CRuntimeClass* cls = channel->GetRuntimeClass();
    if (cls == nullptr || std::strcmp(cls->m_lpszClassName, "CVHFAcq") != 0) {
        return nullptr;
    }
    return static_cast<CVHFAcq*>(channel);
}

void VhfModule::Call(Member member, CVHFAcq& channel) const {
    m_members[static_cast<std::size_t>(member)](&channel);
}

}  // namespace vhfhost
