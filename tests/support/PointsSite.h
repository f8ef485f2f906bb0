#pragma once
// The site both points suites start from: a named channel, a named RTU whose clock keeps
// Shanghai time, an RTU whose name needs quoting in every format, and the point that names
// the self-report's rainfall item. Each suite appends the points and sections it needs.

#include <string>

namespace vztest {

inline std::string PointsSite(const std::string& port) {
    return "[[channel]]\nnumber = 1\nname = \"north-1\"\nport = \"" + port + "\"\n" + R"(
[[rtu]]
number = 1
name = "weir"
timezone = "Asia/Shanghai"

[[rtu]]
number = 60066765
name = "gauge, upper"

[[point]]
kind = "self-report"
item = "0x53"
name = "rainfall_total"
unit = "mm"
scale = 0.1
)";
}

}  // namespace vztest
