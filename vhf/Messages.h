#pragma once
// Texts of the channel's message lines.

#include <string>

#include "host/MessageKind.h"

namespace vhf {

// "...失败!" (failed) in GBK, appended to both lines that report a failed write.
inline constexpr const char* kFailedSuffix = host::kFailedWriteSuffix;

// The line of a relay frame given up after `attempts` refused writes; it ends in the
// failed suffix, as the frame's failed lines do.
inline std::string DroppedRelayText(const std::string& description, int attempts) {
    return description + " (dropped after " + std::to_string(attempts) +
           std::string(host::kDroppedRelayMark) + kFailedSuffix;
}

}  // namespace vhf
