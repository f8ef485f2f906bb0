#pragma once
// Texts of the channel's message lines.

#include <cstddef>
#include <string>

#include "host/MessageKind.h"

namespace vhf {

// "...失败!" (failed) in GBK, appended to both lines that report a failed write.
inline constexpr const char* kFailedSuffix = host::kFailedWriteSuffix;

// The description of `count` bytes on a message line: whole when short, else its start and
// the byte count, as a 1 MiB frame described whole would make a line of 3 MB. The start is
// cut where a space or a GBK character ends, so no character is split.
inline std::string ShortDescription(const std::string& text, int count) {
    constexpr std::size_t kLongest = 240;
    constexpr std::size_t kShown = 96;
    if (text.size() <= kLongest) {
        return text;
    }
    std::size_t cut = 0;
    std::size_t space = 0;
    for (std::size_t i = 0; i < kShown;) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t width = byte >= 0x81 && byte != 0xFF ? 2 : 1;
        if (i + width > kShown) {
            break;
        }
        if (byte == ' ') {
            space = i;
        }
        i += width;
        cut = i;
    }
    return text.substr(0, space > 0 ? space : cut) + " ... (" + std::to_string(count) + " bytes)";
}

}  // namespace vhf
