#pragma once
// Wind test frames (function code 0x3A).

#include <vector>

#include "platform/Time.h"
#include "vhf/testmode/Envelope.h"
#include "vhf/testmode/GeneratorState.h"

namespace vhf::testmode {

// Six simulated hours from `simulate`: 36 ten-minute steps, two frames per step (72 frames)
// for station 10; a step on a full hour adds a long item per code. Leaves `simulate` six
// hours later.
std::vector<Bytes> BuildWindReport(CTime& simulate);

// Two frames stamped with the minute of `now`, each followed by its copy for the second
// station (8E A0 in place of 8D A0): four frames. The values follow the call count.
std::vector<Bytes> BuildWindReport1(WindReport1State& state, CTime now);

}  // namespace vhf::testmode
