#pragma once
// Hourly history frames (function code 0x3C) and the fixed hex text.

#include <vector>

#include "platform/Time.h"
#include "vhf/testmode/Envelope.h"

namespace vhf::testmode {

// Thirty 253-byte frames with sequence fields 60 to 89, each holding the same thirty
// records two seconds apart that end on the full minute of `now`. The station's low byte
// is the channel number when it lies in 3..9, otherwise 0.
std::vector<Bytes> BuildHourHisReport(int channel, CTime now);

// The module's fixed hex text decoded two characters to a byte (69 bytes): one piece.
Bytes BuildSrcCodeData();

}  // namespace vhf::testmode
