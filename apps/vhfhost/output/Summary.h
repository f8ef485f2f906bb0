#pragma once
// The end-of-run summary: decoded frames per channel, protocol and kind (as the channels'
// counters hold them), then the bytes each protocol rejected.

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/protocols/Decoded.h"

namespace vhfhost {

using FrameCountKey = std::tuple<int, std::string, std::string>;  // channel, protocol, kind
using FrameCounts = std::map<FrameCountKey, long>;
using RejectedBytes = std::vector<std::pair<std::string, hostproto::RejectCounts>>;

// The summary as lines: one a channel, protocol and kind, the total, one a protocol.
std::vector<std::string> FrameSummary(const FrameCounts& counts, const RejectedBytes& rejected);

}  // namespace vhfhost
