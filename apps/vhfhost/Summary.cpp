#include "apps/vhfhost/Summary.h"

#include <cstdio>

namespace vhfhost {

void FrameTally::Count(const hostproto::DecodedFrame& frame) {
    std::scoped_lock lock(m_mutex);
    ++m_counts[Key{frame.channel, frame.protocol, frame.kind}];
}

std::map<FrameTally::Key, long> FrameTally::Counts() const {
    std::scoped_lock lock(m_mutex);
    return m_counts;
}

long FrameTally::Total() const {
    long total = 0;
    for (const auto& [key, n] : Counts()) {
        total += n;
    }
    return total;
}

std::vector<std::string> FrameTally::Summary(const Rejected& rejected) const {
    std::vector<std::string> lines;
    char line[160];
    std::snprintf(line, sizeof line, "%-8s %-8s %-16s %8s", "channel", "protocol", "kind",
                  "frames");
    lines.emplace_back(line);
    for (const auto& [key, n] : Counts()) {
        const auto& [channel, protocol, kind] = key;
        std::snprintf(line, sizeof line, "%-8d %-8s %-16s %8ld", channel, protocol.c_str(),
                      kind.c_str(), n);
        lines.emplace_back(line);
    }
    // 34 spans the three columns above and their spaces: 8 + 1 + 8 + 1 + 16.
    std::snprintf(line, sizeof line, "%-34s %8ld", "total", Total());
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
