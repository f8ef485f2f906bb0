#include "apps/vhfhost/output/Summary.h"

#include <atomic>
#include <cstdio>

namespace vhfhost {

namespace {
std::atomic<std::uint64_t> g_tallyIds{0};
}  // namespace

FrameTally::FrameTally() : m_id(++g_tallyIds) {}

FrameTally::Part& FrameTally::ThreadPart() {
    struct Mine {
        std::uint64_t tally = 0;
        Part* part = nullptr;
    };
    thread_local std::vector<Mine> mine;
    for (const Mine& m : mine) {
        if (m.tally == m_id) {
            return *m.part;
        }
    }
    std::scoped_lock lock(m_mutex);
    m_parts.push_back(std::make_unique<Part>());
    mine.push_back({m_id, m_parts.back().get()});
    return *m_parts.back();
}

void FrameTally::Count(const hostproto::DecodedFrame& frame) {
    Part& part = ThreadPart();
    const KeyView key(frame.channel, frame.protocol, frame.kind);
    std::scoped_lock lock(part.mutex);
    auto it = part.counts.find(key);
    if (it == part.counts.end()) {
        it = part.counts.emplace(Key{frame.channel, frame.protocol, frame.kind}, 0).first;
    }
    ++it->second;
}

std::map<FrameTally::Key, long> FrameTally::Counts() const {
    std::map<Key, long> counts;
    std::scoped_lock lock(m_mutex);
    for (const std::unique_ptr<Part>& part : m_parts) {
        std::scoped_lock partLock(part->mutex);
        for (const auto& [key, n] : part->counts) {
            counts[key] += n;
        }
    }
    return counts;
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
