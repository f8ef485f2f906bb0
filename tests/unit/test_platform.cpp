/*
 * Checks the MFC-style platform layer: local time, a settable clock, a recursive lock, runtime
 * classes and library loading. A class registered during a module load is gathered into the
 * module's state, becomes findable once a CDynLinkLibrary links that state, and is gone again
 * after AfxTermExtensionModule. The clock and the class chain are shared by the whole process, so
 * the tests that change them put them back.
 */
#include <thread>

#include "Fixture.h"
#include "platform/ExtensionModule.h"
#include "platform/Loader.h"

using vztest::ScopedTimeZone;

TEST(LocalTime, CalendarFieldsRoundTripThroughMktime) {
    // POSIX counts the offset westwards, so "CST-8" is eight hours ahead of UTC.
    ScopedTimeZone tz("CST-8");
    const CTime t(2009, 7, 17, 0, 0, 0);
    EXPECT_EQ(t.GetTime(), 1247760000);  // 2009-07-16 16:00:00 UTC
    EXPECT_EQ(t.Format(), "2009-07-17 00:00:00");
    const CTime later = t + CTimeSpan(1, 2, 3, 4);
    // 1 day, 2 h, 3 min, 4 s: 86400 + 7200 + 180 + 4 = 93784.
    EXPECT_EQ(later.GetTime() - t.GetTime(), 93784);
    EXPECT_EQ(later.GetDay(), 18);
    EXPECT_EQ(later.GetHour(), 2);
    EXPECT_EQ(later.GetMinute(), 3);
    EXPECT_EQ(later.GetSecond(), 4);
    EXPECT_LT(t, later);
    EXPECT_EQ(later - t, CTimeSpan(93784));
}

TEST(LocalTime, DaylightSavingIsDecidedByThePlatform) {
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // Summer: UTC+2; winter: UTC+1. The fields are read as local time either way.
    EXPECT_EQ(CTime(2024, 7, 1, 12, 0, 0).GetTime(), 1719828000);
    EXPECT_EQ(CTime(2024, 1, 1, 12, 0, 0).GetTime(), 1704106800);
}

TEST(PlatformClock, SetStepAndRunFast) {
    platform::CClock::Set(1000);
    EXPECT_EQ(CTime::GetCurrentTime().GetTime(), 1000);
    platform::CClock::Step(59);
    EXPECT_EQ(platform::CClock::Now(), 1059);

    // A thousand clock seconds pass in a real one, so a 5 ms sleep moves the clock about 5 s; the
    // 200 tries only bound the wait.
    platform::CClock::RunFast(5000, 1000.0);
    std::time_t first = platform::CClock::Now();
    EXPECT_GE(first, 5000);
    std::time_t later = first;
    for (int i = 0; i < 200 && later == first; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        later = platform::CClock::Now();
    }
    EXPECT_GT(later, first);
    platform::CClock::UseSystemTime();
}

TEST(CriticalSection, IsRecursive) {
    CCriticalSection cs;
    std::scoped_lock outer(cs);
    std::scoped_lock inner(cs);
    bool otherGotIt = true;
    // Tried from another thread, since the owner would simply get the lock again. The join comes
    // before the result is read, so there is no race on it.
    std::thread([&] { otherGotIt = cs.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt);
}

namespace {

class CSample : public CObject {
public:
    static CRuntimeClass classCSample;
    static CObject* Create() { return new CSample; }
    CRuntimeClass* GetRuntimeClass() const override { return &classCSample; }
};

CRuntimeClass* SampleBase() {
    return &CObject::classCObject;
}
// FromName searches for this string, which differs from the C++ class name. SampleBase lets
// IsKindOf climb to CObject.
CRuntimeClass CSample::classCSample = {"CSampleClass",   sizeof(CSample), 1,
                                       &CSample::Create, &SampleBase,     nullptr};

}  // namespace

TEST(RuntimeClass, ExtensionModuleGathersClassesRegisteredDuringItsLoad) {
    AFX_EXTENSION_MODULE state{};
    platform::BeginModuleLoad();
    AfxClassInit(&CSample::classCSample);
    ASSERT_TRUE(AfxInitExtensionModule(state, nullptr));
    EXPECT_TRUE(platform::EndModuleLoad().empty());
    EXPECT_EQ(state.pFirstSharedClass, &CSample::classCSample);

    // Gathered but not yet linked into the chain: not found.
    EXPECT_EQ(CRuntimeClass::FromName("CSampleClass"), nullptr);
    const int links = platform::DynLinkLibraryCount();
    // The pointer is not kept: the constructor links the object into the chain, and
    // AfxTermExtensionModule removes it.
    new (std::nothrow) CDynLinkLibrary(state, FALSE);
    EXPECT_EQ(platform::DynLinkLibraryCount(), links + 1);

    CRuntimeClass* found = CRuntimeClass::FromName("CSampleClass");
    ASSERT_EQ(found, &CSample::classCSample);
    std::unique_ptr<CObject> made(found->CreateObject());
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->IsKindOf(&CObject::classCObject));
    EXPECT_TRUE(made->IsKindOf(&CSample::classCSample));

    AfxTermExtensionModule(state, FALSE);
    EXPECT_EQ(platform::DynLinkLibraryCount(), links);
    EXPECT_EQ(CRuntimeClass::FromName("CSampleClass"), nullptr);
    EXPECT_FALSE(state.bInitialized);
}

TEST(RuntimeClass, FailureHooksFailOnceEach) {
    AFX_EXTENSION_MODULE state{};
    platform::testing::FailNextExtensionInit();
    EXPECT_FALSE(AfxInitExtensionModule(state, nullptr));
    EXPECT_TRUE(AfxInitExtensionModule(state, nullptr));

    platform::testing::FailNextDynLinkAllocation();
    // A null from the nothrow form skips the constructor, so nothing is linked; the next
    // allocation succeeds and needs the AfxTermExtensionModule below.
    EXPECT_EQ(new (std::nothrow) CDynLinkLibrary(state, FALSE), nullptr);
    EXPECT_NE(new (std::nothrow) CDynLinkLibrary(state, FALSE), nullptr);
    AfxTermExtensionModule(state, FALSE);
}

TEST(Loader, MissingLibraryFailsWithAReason) {
    std::string error;
    EXPECT_EQ(platform::CLoadedModule::Load("/nonexistent/libnothing.so", error), nullptr);
    // Only the library's name is required, leaving the rest of the wording free.
    EXPECT_NE(error.find("libnothing"), std::string::npos) << error;
}
