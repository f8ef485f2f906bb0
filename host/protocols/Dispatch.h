#pragma once
// Where the protocol objects report to: the process-wide reject counters and frame sink.

#include <cstdint>

#include "host/protocols/Decoded.h"
#include "host/protocols/Frames.h"

namespace hostproto {

enum class ProtocolId { Bin, Text };

void CountRejects(ProtocolId protocol, const RejectCounts& counts);
// Hands a decoded frame to the sink, if one is set.
void Deliver(const DecodedFrame& frame);

}  // namespace hostproto
