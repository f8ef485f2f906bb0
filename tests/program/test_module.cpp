// Loads the built module through the platform loader, as the host does, and checks what
// it registers, what it exports and that unloading undoes the load.

#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/ChannelInfo.h"
#include "platform/ExtensionModule.h"
#include "platform/Loader.h"
#include "platform/Time.h"
// For the layout of the members only: this test links nothing of the module.
#include "host/HostSide.h"
#include "host/Testing.h"
#include "vhf/VHFAcq.h"

namespace {

std::string ModulePath() {
    const char* env = std::getenv("VZ_MODULE_PATH");
    // An empty VZ_MODULE_PATH counts as unset; the path compiled in is used then.
    return env != nullptr && *env != '\0' ? env : VZ_MODULE_DEFAULT_PATH;
}

// Lets bytes that are not plain text be compared and shown in a readable form: the two bytes 7E 10
// become "7E 10".
std::string Hex(const std::string& bytes) {
    return CProtocol::BinToString(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
}

// Each test starts with no module loaded and a fresh registry, and compares link counts with
// m_nBaseLinks and not with zero, so links that the test program already has do not matter.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::testing::ResetChannelTypes();
        m_nBaseLinks = platform::DynLinkLibraryCount();
        // The class must be unknown before a load; otherwise finding it later would prove nothing
        // about the module.
        ASSERT_EQ(CRuntimeClass::FromName("CVHFAcq"), nullptr);
    }
    void TearDown() override {
        // Unloading itself records an unregistration, so the registry is reset only afterwards.
        m_module.reset();
        host::testing::ResetChannelTypes();
    }

    void Load() {
        std::string error;
        m_module = platform::CLoadedModule::Load(ModulePath(), error);
        ASSERT_NE(m_module, nullptr) << error;
    }
    // Needs a successful Load. The function is looked up by its plain name, since the test links
    // nothing of the module and cannot call it directly.
    void CallZELLibInit() {
        auto init = reinterpret_cast<void (*)()>(m_module->Symbol("ZELLibInit"));
        ASSERT_NE(init, nullptr);
        init();
    }
    static int Unregistrations() {
        int count = 0;
        for (const host::testing::ChannelTypeCall& call : host::testing::ChannelTypeCalls()) {
            count += call.registered ? 0 : 1;
        }
        return count;
    }
    static bool AnyRegistration() {
        for (const host::testing::ChannelTypeCall& call : host::testing::ChannelTypeCalls()) {
            if (call.registered) {
                return true;
            }
        }
        return false;
    }
    static bool IsMapped() {
        // RTLD_NOLOAD gives a handle only if the library is already mapped and never loads it.
        // That handle still counts as a reference, so without the dlclose this check would itself
        // keep the module mapped.
        void* handle = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) {
            dlclose(handle);
        }
        return handle != nullptr;
    }

    // Owns the loaded module: resetting it unloads the library, so objects the module made have to
    // be destroyed before that.
    std::unique_ptr<platform::CLoadedModule> m_module;
    int m_nBaseLinks = 0;
};

TEST_F(ModuleTest, ZELLibInitRegistersTheChannelTypeEachTimeItIsCalled) {
    Load();
    EXPECT_TRUE(host::testing::ChannelTypeCalls().empty()) << "loading alone registers nothing";

    CallZELLibInit();
    CallZELLibInit();

    const std::vector<host::testing::ChannelTypeCall> calls = host::testing::ChannelTypeCalls();
    // The registry's record keeps both calls, although they name the same type.
    ASSERT_EQ(calls.size(), 2u);
    const host::ChannelTypeRecord& record = calls[0].record;
    EXPECT_TRUE(calls[0].registered);
    EXPECT_EQ(record.type, "VHF");
    EXPECT_EQ(record.flags, 1);
    EXPECT_EQ(record.text, "");
    // Compared in hex because these bytes lie outside ASCII.
    EXPECT_EQ(Hex(record.label), "CC D8 B8 DF C6 B5 D0 C5 B5 C0");
    // The mangled name is that of CVHFAcq::CreateNew(CWnd*). Looking it up in the loaded module
    // gives the address to expect without linking against the class.
    EXPECT_EQ(reinterpret_cast<void*>(record.factory),
              m_module->Symbol("_ZN7CVHFAcq9CreateNewEP4CWnd"));
    EXPECT_TRUE(calls[1].registered);
    EXPECT_EQ(calls[1].record, record);
    EXPECT_EQ(host::FindChannelType("VHF"), record);
}

// Unload withdraws the channel type once, while the module's classes are still in the
// application's chain, whether or not the host ever called ZELLibInit.
TEST_F(ModuleTest, UnloadUnregistersBeforeLeavingTheChain) {
    for (bool initialised : {true, false}) {
        SCOPED_TRACE(initialised ? "after ZELLibInit" : "without ZELLibInit");
        // The first pass leaves its calls in the record, so the second needs a fresh one.
        host::testing::ResetChannelTypes();
        Load();
        if (initialised) {
            CallZELLibInit();
        }
        ASSERT_EQ(platform::DynLinkLibraryCount(), m_nBaseLinks + 1);

        std::vector<std::string> unregistered;
        bool classKnownAtUnregister = false;
        // Starts at a count that cannot occur, so the check below also fails if the observer was
        // never called.
        int linksAtUnregister = -1;
        host::testing::SetChannelTypeObserver([&](const host::testing::ChannelTypeCall& call) {
            if (!call.registered) {
                unregistered.push_back(call.record.type);
                // Looked up inside the callback, because only there can the state at the moment of
                // withdrawal be seen; after the unload the class is gone in either case.
                classKnownAtUnregister = CRuntimeClass::FromName("CVHFAcq") != nullptr;
                linksAtUnregister = platform::DynLinkLibraryCount();
            }
        });
        m_module.reset();
        // The observer refers to local variables of this pass, so it is removed before they go out
        // of scope.
        host::testing::SetChannelTypeObserver(nullptr);

        EXPECT_EQ(unregistered, std::vector<std::string>{"VHF"});
        EXPECT_TRUE(classKnownAtUnregister);
        EXPECT_EQ(linksAtUnregister, m_nBaseLinks + 1);
        EXPECT_EQ(host::FindChannelType("VHF"), std::nullopt);
        EXPECT_EQ(CRuntimeClass::FromName("CVHFAcq"), nullptr);
        EXPECT_EQ(platform::DynLinkLibraryCount(), m_nBaseLinks);
        EXPECT_FALSE(IsMapped());
    }
}

TEST_F(ModuleTest, FailedExtensionInitialisationFailsTheLoad) {
    // Affects one load only: the Load at the end of this test must succeed without anything being
    // switched back.
    platform::testing::FailNextExtensionInit();
    std::string error;
    m_module = platform::CLoadedModule::Load(ModulePath(), error);

    EXPECT_EQ(m_module, nullptr);
    EXPECT_FALSE(error.empty());
    // Rules out registrations only; an unregistration recorded while the failed load is undone
    // would be accepted.
    EXPECT_FALSE(AnyRegistration());
    EXPECT_EQ(platform::DynLinkLibraryCount(), m_nBaseLinks);
    EXPECT_EQ(CRuntimeClass::FromName("CVHFAcq"), nullptr);
    EXPECT_FALSE(IsMapped());

    // The failure leaves nothing behind that would spoil the next load.
    Load();
    EXPECT_NE(CRuntimeClass::FromName("CVHFAcq"), nullptr);
}

TEST_F(ModuleTest, LoadSucceedsWithoutALinkWhenItCannotBeAllocated) {
    platform::testing::FailNextDynLinkAllocation();
    Load();
    EXPECT_EQ(platform::DynLinkLibraryCount(), m_nBaseLinks);
    // Without a link the module's classes are not in the chain, so the lookup by name fails
    // although the library is loaded. The channel type below does not depend on that link.
    EXPECT_EQ(CRuntimeClass::FromName("CVHFAcq"), nullptr);

    CallZELLibInit();
    EXPECT_TRUE(host::FindChannelType("VHF").has_value());
    m_module.reset();
    EXPECT_EQ(Unregistrations(), 1);
    EXPECT_FALSE(IsMapped());
}

TEST_F(ModuleTest, ThreadNotificationsChangeNothing) {
    Load();
    CallZELLibInit();
    const std::size_t calls = host::testing::ChannelTypeCalls().size();
    // Kept to show afterwards that the name still leads to the same class object and not merely to
    // some class of that name.
    CRuntimeClass* cls = CRuntimeClass::FromName("CVHFAcq");

    EXPECT_EQ(m_module->NotifyThread(DLL_THREAD_ATTACH), 1);
    EXPECT_EQ(m_module->NotifyThread(DLL_THREAD_DETACH), 1);

    EXPECT_EQ(host::testing::ChannelTypeCalls().size(), calls);
    EXPECT_TRUE(host::FindChannelType("VHF").has_value());
    EXPECT_EQ(CRuntimeClass::FromName("CVHFAcq"), cls);
    EXPECT_EQ(platform::DynLinkLibraryCount(), m_nBaseLinks + 1);
}

TEST_F(ModuleTest, ClassIsFoundByNameAndCreatesAChannel) {
    Load();
    CRuntimeClass* cls = CRuntimeClass::FromName("CVHFAcq");
    ASSERT_NE(cls, nullptr);
    EXPECT_STREQ(cls->m_lpszClassName, "CVHFAcq");
    // The module reports the size it was built with, and sizeof is taken from the header compiled
    // here. They must agree, because tests read members of the module's objects directly.
    EXPECT_EQ(cls->m_nObjectSize, static_cast<int>(sizeof(CVHFAcq)));
    EXPECT_EQ(cls->m_wSchema, 0x80000001u);
    EXPECT_EQ(cls->GetBaseClass(), &CZELAcqThread::classCZELAcqThread);

    // The caller owns the new object. Being local, it is destroyed before TearDown unloads the
    // code its destructor runs.
    std::unique_ptr<CObject> object(cls->CreateObject());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetRuntimeClass(), cls);
    EXPECT_TRUE(object->IsKindOf(&CZELAcqThread::classCZELAcqThread));
    EXPECT_EQ(static_cast<CVHFAcq*>(object.get())->m_hComm, -1);
}

TEST_F(ModuleTest, RegisteredFactoryMakesAChannelWithItsStartValues) {
    Load();
    CallZELLibInit();
    // Declared before the channel, so it is destroyed after it and the channel's m_pMainWnd stays
    // valid to the end.
    CWnd parent;
    std::unique_ptr<CZELAcqThread> thread = host::CreateChannel("VHF", &parent);
    ASSERT_NE(thread, nullptr);
    // ASSERT, because the static_cast below is valid only for an object of exactly this class or
    // one derived from it.
    ASSERT_EQ(thread->GetRuntimeClass(), CRuntimeClass::FromName("CVHFAcq"));

    const auto& channel = static_cast<const CVHFAcq&>(*thread);
    EXPECT_EQ(channel.m_pMainWnd, &parent);
    EXPECT_EQ(channel.m_hComm, -1);
    EXPECT_EQ(channel.m_arrRecv.GetSize(), 0);
    EXPECT_EQ(channel.m_nLastMinute, -1);
    EXPECT_EQ(channel.m_nSleepTime, 15);
    EXPECT_EQ(channel.m_nActiveTime, 5);
    EXPECT_EQ(channel.m_nCmdTime, 3);
    EXPECT_EQ(channel.m_tmSimulate.Format(), "2008-01-01 00:00:00");
    EXPECT_FALSE(channel.m_bTest);
    EXPECT_EQ(channel.m_nTestType, CVHFAcq::kTestSelf);
    EXPECT_TRUE(channel.m_bRising);
}

// The dynamic symbol table holds the two entry points under plain names and the class
// CVHFAcq; nothing of the module's internals, the CRC library or the standard library.
TEST_F(ModuleTest, ExportsOnlyTheEntryPointsAndTheClass) {
    const std::string command = "nm -D --defined-only '" + ModulePath() + "'";
    // With pclose as its deleter the pipe is closed on an early return as well.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    ASSERT_NE(pipe, nullptr);

    std::set<std::string> exported;
    std::vector<std::string> stray;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        char type = 0;
        char name[4096];
        // A line such as "0000000000004a10 T ZELLibInit" gives the type T and the name; lines of
        // another form are skipped. The width 4095 leaves room for the final null character.
        if (std::sscanf(line, "%*s %c %4095s", &type, name) != 2) {
            continue;
        }
        std::string symbol = name;
        int status = 0;
        // __cxa_demangle returns memory from malloc, hence std::free. For a plain name like
        // DllMain it reports failure and the name is kept as read.
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
        if (status == 0) {
            symbol = demangled.get();
        }
        // Several symbols may demangle to one text, as the variants of a constructor do; the set
        // keeps one of them.
        exported.insert(symbol);
        const bool ofTheClass = symbol.starts_with("CVHFAcq::") || symbol == "vtable for CVHFAcq" ||
                                symbol == "typeinfo for CVHFAcq" ||
                                symbol == "typeinfo name for CVHFAcq";
        if (!ofTheClass && symbol != "ZELLibInit" && symbol != "DllMain") {
            stray.push_back(symbol);
        }
    }
    // release keeps the deleter from closing the pipe again. The status must be 0, since a failed
    // nm would print nothing and so show no stray symbol.
    ASSERT_EQ(pclose(pipe.release()), 0) << command;

    EXPECT_EQ(stray, std::vector<std::string>{});
    for (const char* wanted :
         {"ZELLibInit", "DllMain", "CVHFAcq::classCVHFAcq", "CVHFAcq::CreateNew(CWnd*)",
          "CVHFAcq::CreateObject()", "CVHFAcq::CVHFAcq()", "CVHFAcq::CVHFAcq(CWnd*)",
          "CVHFAcq::~CVHFAcq()", "CVHFAcq::Initialize()", "CVHFAcq::SingleStep()",
          "CVHFAcq::SendRelayData()", "CVHFAcq::SendCommand()", "CVHFAcq::GetRuntimeClass() const",
          "vtable for CVHFAcq"}) {
        EXPECT_TRUE(exported.contains(wanted)) << wanted;
    }
}

}  // namespace
