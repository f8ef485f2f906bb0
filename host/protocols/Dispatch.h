#pragma once
// Where the protocol objects hand decoded frames: the process-wide frame sink. (What they
// reject is counted per channel: host/Rejects.h.)

#include <cstdint>

#include "host/protocols/Decoded.h"
#include "host/protocols/Frames.h"

namespace hostproto {

// Hands a decoded frame to the sink, if one is set.
void Deliver(const DecodedFrame& frame);

}  // namespace hostproto
