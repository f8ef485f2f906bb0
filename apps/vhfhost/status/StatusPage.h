#pragma once
// The status page: one HTML document with its style and script, which polls /status.
// It is written as status/page/status.html, .css and .js and made into one document
// when the program is built.

#include <string_view>

namespace vhfhost {

extern const std::string_view kStatusPage;

}  // namespace vhfhost
