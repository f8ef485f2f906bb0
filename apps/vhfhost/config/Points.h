#pragma once
// The point map: [[point]] tables that name what an item is (kind, item id, and where it
// repeats in a frame, a wind item's kind byte or the occurrence of a text identifier;
// optionally one station), with a unit, a scale and an offset. With the names and zones
// of the channels and RTUs it makes the labels the program's frames carry.

#include <memory>
#include <string>
#include <vector>

#include "apps/vhfhost/format/Labels.h"

namespace vhfhost {

struct HostConfig;

// A [[point]] as the file has it: the rule, and where the table starts.
struct PointConfig {
    PointRule rule;
    int line = 0;
};

// What looks wrong in a point, in its own words ("item \"0x5\" ..."): an item no protocol
// makes for that kind, or a name that another point gives on the same station.
struct PointProblem {
    std::size_t index = 0;  // which point
    std::string what;
};
std::vector<PointProblem> CheckPoints(const std::vector<PointConfig>& points);

// The labels of a configuration: channel and RTU names and zones, and its points.
std::shared_ptr<const SiteLabels> MakeSiteLabels(const HostConfig& config);

}  // namespace vhfhost
