// Reads the channel's parameter text: the three radio timings and the test switches.

#include <memory>
#include <string>

#include "vhf/VHFAcq.h"
#include "wire/ParamText.h"

bool CVHFAcq::Initialize() {
    std::unique_ptr<CCommChannel> record =
        CCommChannelRT::GetCommChannelRT(CCommChannel::GetName(m_nChannel, m_strChannel, 0));
    if (!record) {
        return true;
    }
    const wire::ParamValues values = wire::ReadParamText(
        record->m_strParam, {m_nSleepTime, m_nActiveTime, m_nCmdTime, m_bTest, m_nTestType});
    record.reset();
    m_nSleepTime = values.sleep;
    m_nActiveTime = values.active;
    m_nCmdTime = values.cmd;
    m_bTest = values.test;
    m_nTestType = values.testType;
    return true;
}
