/*
 * Empty bodies for the channel's test-mode members, so the class links without the generators in
 * vhf/testmode and cannot be linked alongside them; nothing is injected, and CalcCRC gives 0 for
 * all input.
 */
#include "vhf/VHFAcq.h"

void CVHFAcq::TestGetData() {}
std::uint16_t CVHFAcq::CalcCRC(const std::uint8_t*, int) const { return 0; }
void CVHFAcq::GetSelfReport() {}
void CVHFAcq::GetSelfReport1() {}
void CVHFAcq::GetWindReport() {}
void CVHFAcq::GetWindReport1() {}
void CVHFAcq::GetHourHisReport() {}
void CVHFAcq::GetSrcCodeData() {}
void CVHFAcq::GetKVSRSelfReport() {}
void CVHFAcq::GetKVSRBDSelfReport() {}
void CVHFAcq::GetKVSRCallReport() {}
void CVHFAcq::GetKVSRReqChReport() {}
void CVHFAcq::GetKVSRReqSensorParaReport() {}
void CVHFAcq::GetKVSRAckModiWBaseReport() {}
void CVHFAcq::GetKVSRHisDataReport() {}
void CVHFAcq::GetKVSRReqRainPara() {}
void CVHFAcq::GetKVSRConfRainPara() {}
