#pragma once
// Where the protocol objects hand decoded frames: the receiving channel's own sink, else
// the default one. (What they reject is counted per channel: host/Rejects.h.)

#include <cstdint>

#include "host/protocols/Decoded.h"
#include "host/protocols/Frames.h"

namespace hostproto {

// Hands a frame that `thread` (may be null) decoded to its sink, if one is set.
void Deliver(const DecodedFrame& frame, CZELAcqThread* thread);

}  // namespace hostproto
