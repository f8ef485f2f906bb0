#pragma once
// Counts decoded frames per channel, protocol and kind, for the end-of-run summary.

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/protocols/Decoded.h"

namespace vhfhost {

class FrameTally {
public:
    using Key = std::tuple<int, std::string, std::string>;  // channel, protocol, kind

    void Count(const hostproto::DecodedFrame& frame);
    std::map<Key, long> Counts() const;
    long Total() const;

    // The summary as lines: frames per channel, protocol and kind, then the bytes each
    // protocol rejected.
    using Rejected = std::vector<std::pair<std::string, hostproto::RejectCounts>>;
    std::vector<std::string> Summary(const Rejected& rejected) const;

private:
    mutable std::mutex m_mutex;
    std::map<Key, long> m_counts;
};

}  // namespace vhfhost
