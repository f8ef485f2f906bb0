#pragma once
// Sample frames of the character-based RTU protocol. A text frame is tokens each followed
// by one space, then two checksum characters and "NN"; the BCD variant marks each field
// with CC <identifier> FF and packs the digits two to a byte, closed by CC, the checksum
// characters and "NN".

#include "vhf/testmode/Envelope.h"

namespace vhf::testmode {

// The two checksum characters of the counted bytes: c = -(sum mod 256), then 0x60 | high
// nibble and 0x60 | low nibble.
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
