#pragma once
// The status page: one HTML document with its style and script, which polls /status.

#include <string_view>

namespace vhfhost {

extern const std::string_view kStatusPage;

}  // namespace vhfhost
