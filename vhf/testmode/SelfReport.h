#pragma once
// Self-report test frames (function code 0x2A).

#include <vector>

#include "platform/Time.h"
#include "vhf/testmode/Envelope.h"
#include "vhf/testmode/GeneratorState.h"

namespace vhf::testmode {

// One 88-byte frame of station 10 stamped with the minute of `now`; advances the values
// and the sequence number and updates the direction flag.
std::vector<Bytes> BuildSelfReport(SelfReportState& state, bool& rising, CTime now);

// Seven 40-byte frames, stations 1 to 7, stamped with a clock that starts at
// 2009-07-17 00:00:00 and moves five minutes per call, whatever the real time.
std::vector<Bytes> BuildSelfReport1(SelfReport1State& state);

}  // namespace vhf::testmode
