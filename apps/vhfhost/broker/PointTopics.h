#pragma once
// `[mqtt] points = true`: beside each frame, each of its points' values as a retained
// message of its own, `<prefix>/<channel>/<station>/<point>` with
// `{"value":34.567,"unit":"mm","time":"2009-07-17T00:00:00+08:00"}`, so that a subscriber
// gets every point's last value the moment it subscribes.

#include <string>
#include <utility>
#include <vector>

#include "apps/vhfhost/format/FrameRecord.h"

namespace vhfhost {

// The topic and payload of each point of the (labelled) record, in item order. The time
// is the item's own (a history record's), else the frame's, else when it was received.
std::vector<std::pair<std::string, std::string>> PointMessages(const std::string& prefix,
                                                               const FrameRecord& record);

}  // namespace vhfhost
