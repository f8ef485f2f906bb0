#pragma once
// Counts decoded frames per channel, protocol and kind, for the end-of-run summary.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/protocols/Decoded.h"

namespace vhfhost {

class FrameTally {
public:
    using Key = std::tuple<int, std::string, std::string>;  // channel, protocol, kind

    FrameTally();
    // From any thread; each thread counts into a part of its own, so that channels do not
    // wait on each other.
    void Count(const hostproto::DecodedFrame& frame);
    std::map<Key, long> Counts() const;
    long Total() const;

    // The summary as lines: frames per channel, protocol and kind, then the bytes each of
    // the named protocols rejected.
    std::vector<std::string> Summary(const std::vector<std::string>& protocols) const;

private:
    struct Part {
        std::mutex mutex;  // taken by its thread, and by readers of the counts
        std::map<Key, long, std::less<>> counts;
    };
    Part& ThreadPart();

    const std::uint64_t m_id;  // never reused: the key of a thread's part
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Part>> m_parts;
};

}  // namespace vhfhost
