#pragma once
// Sample frames of the character-based RTU protocol; the frame rules are in
// wire/TextFrame.h.

#include "vhf/testmode/Envelope.h"

namespace vhf::testmode {

// Appends the checksum characters of the bytes so far and "NN".
void AppendChecksumAndEnd(Bytes& frame);

Bytes BuildKVSRSelfReport();
Bytes BuildKVSRBDSelfReport();
Bytes BuildKVSRCallReport();
Bytes BuildKVSRReqChReport();
Bytes BuildKVSRReqSensorParaReport();
Bytes BuildKVSRAckModiWBaseReport();
Bytes BuildKVSRHisDataReport();
Bytes BuildKVSRReqRainPara();
Bytes BuildKVSRConfRainPara();

}  // namespace vhf::testmode
