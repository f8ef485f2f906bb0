#pragma once
// Counts decoded frames per channel, protocol and kind, for the end-of-run summary.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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

    // The summary as lines: frames per channel, protocol and kind, then the bytes each
    // protocol rejected.
    using Rejected = std::vector<std::pair<std::string, hostproto::RejectCounts>>;
    std::vector<std::string> Summary(const Rejected& rejected) const;

private:
    // Orders keys and their views alike, so that a frame is counted without copying its
    // strings into a key.
    using KeyView = std::tuple<int, std::string_view, std::string_view>;
    struct KeyLess {
        using is_transparent = void;
        static KeyView View(const Key& k) {
            return {std::get<0>(k), std::get<1>(k), std::get<2>(k)};
        }
        static const KeyView& View(const KeyView& k) { return k; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return View(a) < View(b);
        }
    };
    struct Part {
        std::mutex mutex;  // taken by its thread, and by readers of the counts
        std::map<Key, long, KeyLess> counts;
    };
    Part& ThreadPart();

    const std::uint64_t m_id;  // never reused: the key of a thread's part
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Part>> m_parts;
};

}  // namespace vhfhost
