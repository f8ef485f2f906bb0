#include "Fixture.h"
#include "host/Testing.h"

using vztest::ScopedTimeZone;

namespace {

void ExpectStartValues(const CVHFAcq& c) {
    EXPECT_EQ(c.m_hComm, -1);
    EXPECT_TRUE(c.m_arrRecv.IsEmpty());
    EXPECT_EQ(c.m_nLastMinute, -1);
    EXPECT_EQ(c.m_nSleepTime, 15);
    EXPECT_EQ(c.m_nActiveTime, 5);
    EXPECT_EQ(c.m_nCmdTime, 3);
    EXPECT_FALSE(c.m_bTest);
    EXPECT_EQ(c.m_nTestType, CVHFAcq::kTestSelf);
    EXPECT_TRUE(c.m_bRising);
}

}  // namespace

TEST(VHFAcq, FactoryObjectHasTheStartValues) {
    ScopedTimeZone tz("CST-8");
    std::unique_ptr<CZELAcqThread> thread(CVHFAcq::CreateNew(nullptr));
    ASSERT_NE(thread, nullptr);
    auto* channel = dynamic_cast<CVHFAcq*>(thread.get());
    ASSERT_NE(channel, nullptr);
    ExpectStartValues(*channel);
    EXPECT_EQ(channel->m_tmSimulate.Format(), "2008-01-01 00:00:00");
}

TEST(VHFAcq, WindowlessObjectHasTheSameStartValuesButTheDefaultDateTime) {
    std::unique_ptr<CObject> object(CVHFAcq::classCVHFAcq.CreateObject());
    auto* channel = dynamic_cast<CVHFAcq*>(object.get());
    ASSERT_NE(channel, nullptr);
    ExpectStartValues(*channel);
    EXPECT_EQ(channel->m_tmSimulate.GetTime(), 0);
}

TEST(VHFAcq, RuntimeClassRecord) {
    CVHFAcq channel;
    CRuntimeClass* cls = channel.GetRuntimeClass();
    ASSERT_EQ(cls, &CVHFAcq::classCVHFAcq);
    EXPECT_STREQ(cls->m_lpszClassName, "CVHFAcq");
    EXPECT_EQ(cls->m_nObjectSize, static_cast<int>(sizeof(CVHFAcq)));
    EXPECT_EQ(cls->m_wSchema, 0x80000001u);
    EXPECT_EQ(cls->GetBaseClass(), &CZELAcqThread::classCZELAcqThread);
    EXPECT_TRUE(channel.IsKindOf(&CWinThread::classCWinThread));
}

TEST(VHFAcq, SerialiseValidityAndDumpDoNothing) {
    CVHFAcq channel;
    CArchive storing(true);
    CArchive loading(false);
    channel.Serialize(storing);
    channel.Serialize(loading);
    EXPECT_EQ(storing.BytesWritten(), 0u);
    EXPECT_EQ(loading.BytesRead(), 0u);
    channel.AssertValid();
    CDumpContext dc;
    channel.Dump(dc);
}

TEST(VHFAcq, DestructorEmptiesTheBufferThenClosesThePortOnce) {
    auto* channel = static_cast<CVHFAcq*>(CVHFAcq::CreateNew(nullptr));
    const std::uint8_t bytes[] = {1, 2, 3};
    channel->m_arrRecv.Add(bytes, 3);
    std::vector<int> bufferSizeAtClose;
    host::testing::SetCloseHook(*channel,
                                [&] { bufferSizeAtClose.push_back(channel->m_arrRecv.GetSize()); });
    delete static_cast<CZELAcqThread*>(channel);
    EXPECT_EQ(bufferSizeAtClose, std::vector<int>{0});
}
