#pragma once
// Counts decoded frames per channel, protocol and kind, for the end-of-run summary.

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "host/protocols/Decoded.h"

namespace vhfhost {

class FrameTally {
public:
    using Key = std::tuple<int, std::string, std::string>;  // channel, protocol, kind

    void Count(const hostproto::DecodedFrame& frame);
    std::map<Key, long> Counts() const;
    long Total() const;

    // The summary as lines: frames per channel, protocol and kind, then the bytes each of
    // the named protocols rejected.
    std::vector<std::string> Summary(const std::vector<std::string>& protocols) const;

private:
    mutable std::mutex m_mutex;
    std::map<Key, long> m_counts;
};

}  // namespace vhfhost
