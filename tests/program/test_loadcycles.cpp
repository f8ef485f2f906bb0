// Loads and unloads the built module many times, as a host that reloads its plug-ins would:
// each cycle loads it, calls ZELLibInit, makes and destroys a channel, and unloads it. After
// every cycle the channel type is gone and the library is no longer mapped; under the
// address sanitizer's leak checker nothing the cycles allocated is left behind.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "host/ChannelInfo.h"
#include "host/Port.h"
#include "platform/ExtensionModule.h"
#include "platform/Loader.h"
#include "platform/Object.h"
// For the layout of the members only: this test links nothing of the module.
#include "host/HostSide.h"
#include "host/MemoryPort.h"
#include "host/Testing.h"
#include "vhf/VHFAcq.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VZ_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VZ_LEAK_CHECK 1
#endif
#ifdef VZ_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr int kCycles = 1000;

std::string ModulePath() {
    const char* env = std::getenv("VZ_MODULE_PATH");
    return env != nullptr && *env != '\0' ? env : VZ_MODULE_DEFAULT_PATH;
}

bool IsMapped(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

TEST(LoadCycles, ThousandLoadsLeaveNoTypeNoMappingAndNoLeak) {
    const std::string path = ModulePath();
    ASSERT_FALSE(IsMapped(path));
    host::testing::ResetChannelTypes();
    const int links = platform::DynLinkLibraryCount();

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        std::string error;
        std::unique_ptr<platform::CLoadedModule> module =
            platform::CLoadedModule::Load(path, error);
        ASSERT_NE(module, nullptr) << "cycle " << cycle << ": " << error;
        auto init = reinterpret_cast<void (*)()>(module->Symbol("ZELLibInit"));
        ASSERT_NE(init, nullptr);
        init();
        {
            CWnd parent;
            std::unique_ptr<CZELAcqThread> channel = host::CreateChannel("VHF", &parent);
            ASSERT_NE(channel, nullptr) << "cycle " << cycle;
            // A port and a few bytes, so that destruction has something to close and free.
            host::Side(*channel).SetPort(std::make_unique<host::CMemoryPort>());
            ASSERT_EQ(channel->ReOpenComm(), 1);
            const std::uint8_t bytes[] = {0x7E, 0x7E, 0x7E, 0x10};
            static_cast<CVHFAcq&>(*channel).m_arrRecv.Add(bytes, sizeof bytes);
        }
        module.reset();

        ASSERT_FALSE(host::FindChannelType("VHF").has_value()) << "cycle " << cycle;
        ASSERT_EQ(CRuntimeClass::FromName("CVHFAcq"), nullptr) << "cycle " << cycle;
        ASSERT_EQ(platform::DynLinkLibraryCount(), links) << "cycle " << cycle;
        ASSERT_FALSE(IsMapped(path)) << "cycle " << cycle;
        // The registry keeps a record of every call; start each cycle afresh.
        host::testing::ResetChannelTypes();
    }
#ifdef VZ_LEAK_CHECK
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leaks reported above";
#endif
}

}  // namespace
