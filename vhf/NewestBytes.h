#pragma once
// The receive buffer's bound: it keeps at most the newest kMaxKept bytes. When more are
// there, the oldest go (keep-newest: a frame that is still arriving is at the end).

#include <cstdint>

#include "host/ExByteArray.h"

namespace vhf {

class CNewestBytes {
public:
    static constexpr int kMaxKept = 1000;

    explicit CNewestBytes(CExByteArray& bytes) : m_bytes(bytes) {}

    // Drops the oldest bytes beyond the bound.
    void Trim() {
        if (m_bytes.GetSize() > kMaxKept) {
            m_bytes.Remove(0, m_bytes.GetSize() - kMaxKept);
        }
    }

    // Appends n bytes and cuts back to the bound whenever the buffer passes kTrimAbove, so
    // a burst never grows it; Trim afterwards leaves the same bytes as appending everything
    // first would.
    void Append(const std::uint8_t* data, int n) {
        if (n >= kMaxKept) {
            // Only the newest bytes of so long a run can outlast the bound.
            m_bytes.RemoveAll();
            m_bytes.Add(data + (n - kMaxKept), kMaxKept);
            return;
        }
        m_bytes.Add(data, n);
        if (m_bytes.GetSize() > kTrimAbove) {
            Trim();
        }
    }

    // Whether a run of n bytes may become the buffer whole, before it is trimmed.
    static constexpr bool MayHoldWhole(int n) { return n <= kTrimAbove; }

private:
    // Cutting half a bound at a time keeps a cut from giving memory back just before the
    // next appends take it again.
    static constexpr int kTrimAbove = kMaxKept + kMaxKept / 2;

    CExByteArray& m_bytes;
};

}  // namespace vhf
