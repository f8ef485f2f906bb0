/*
 * Runs at most one generator per clock minute, and only in minutes divisible by five; further
 * calls within the same minute do nothing. A slot minute in which no call arrives is skipped, not
 * made up later. CalcCRC is independent of this schedule.
 */
#include <cstddef>

#include "vhf/VHFAcq.h"
#include "wire/Crc16.h"

void CVHFAcq::TestGetData() {
    const int minute = CTime::GetCurrentTime().GetMinute();
    if (minute == m_nLastMinute) {
        return;
    }
    // Stored before the slot test, so each new minute is looked at once.
    m_nLastMinute = minute;
    if (minute % 5 != 0) {
        return;
    }
    switch (m_nTestType) {
        case kTestSelf:
            GetSelfReport();
            break;
        case kTestSelf1:
            GetSelfReport1();
            break;
        case kTestWind1:
            GetWindReport();
            break;
        case kTestWind2:
            GetWindReport1();
            break;
        case kTestCode:
            GetSrcCodeData();
            break;
        default:
            break;
    }
}

std::uint16_t CVHFAcq::CalcCRC(const std::uint8_t* data, int count) const {
    // Tested before the cast, which would turn a negative count into a huge length.
    if (data == nullptr || count <= 0) {
        return 0;
    }
    return wire::Crc16Arc(data, static_cast<std::size_t>(count));
}
