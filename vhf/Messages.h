#pragma once
// Texts of the channel's message lines.

namespace vhf {

// "...失败!" (failed) in GBK, appended to both lines that report a failed write.
inline constexpr const char* kFailedSuffix = "...\xCA\xA7\xB0\xDC!";

}  // namespace vhf
