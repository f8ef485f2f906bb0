/*
 * Lays the run's frame counts and rejected-byte counts out as aligned text lines.
 */
#include "apps/vhfhost/output/Summary.h"

#include <cstdio>

namespace vhfhost {

std::vector<std::string> FrameSummary(const FrameCounts& counts, const RejectedBytes& rejected) {
    std::vector<std::string> lines;
    char line[160];
    std::snprintf(line, sizeof line, "%-8s %-8s %-16s %8s", "channel", "protocol", "kind",
                  "frames");
    lines.emplace_back(line);
    long total = 0;
    // The map is ordered by its key, so the rows come sorted by channel, then protocol, then kind;
    // the total adds up on the way.
    for (const auto& [key, n] : counts) {
        const auto& [channel, protocol, kind] = key;
        total += n;
        std::snprintf(line, sizeof line, "%-8d %-8s %-16s %8ld", channel, protocol.c_str(),
                      kind.c_str(), n);
        lines.emplace_back(line);
    }
    // 34 is the width of the three label columns with the blanks between them, 8 + 1 + 8 + 1 + 16,
    // so the total stands under the frames column.
    std::snprintf(line, sizeof line, "%-34s %8ld", "total", total);
    lines.emplace_back(line);
    for (const auto& [name, r] : rejected) {
        std::snprintf(line, sizeof line,
                      "rejected bytes %-5s no-sync %llu, bad-length %llu, bad-crc %llu, "
                      "bad-format %llu",
                      name.c_str(), static_cast<unsigned long long>(r.noSync),
                      static_cast<unsigned long long>(r.badLength),
                      static_cast<unsigned long long>(r.badCrc),
                      static_cast<unsigned long long>(r.badFormat));
        lines.emplace_back(line);
    }
    return lines;
}

}  // namespace vhfhost
