#pragma once
// The anchor of the receive figures: the receive pass's dispatch over a byte array that
// removes bytes from its front by moving everything behind them forward (the literal
// reading of "remove and close the gap"), as std::vector::erase does.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace vzbench {

class CEraseFrontArray {
public:
    const std::uint8_t* GetData() const { return m_bytes.data(); }
    int GetSize() const { return static_cast<int>(m_bytes.size()); }
    bool IsEmpty() const { return m_bytes.empty(); }
    std::span<const std::uint8_t> Span() const { return m_bytes; }

    void Add(const std::uint8_t* data, int count) {
        if (data != nullptr && count > 0) {
            m_bytes.insert(m_bytes.end(), data, data + count);
        }
    }
    void Add(std::span<const std::uint8_t> bytes) {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    }
    void Remove(int index, int count) {
        const int size = GetSize();
        if (index < 0 || count <= 0 || index >= size) {
            return;
        }
        const auto first = m_bytes.begin() + index;
        m_bytes.erase(first, first + std::min(count, size - index));
    }
    void RemoveAll() { m_bytes.clear(); }

private:
    std::vector<std::uint8_t> m_bytes;
};

// A protocol's receive operations over the anchor's arrays, with the contract of
// CProtocol::ExtractFrame and HandleFrame.
class CAnchorProtocol {
public:
    virtual ~CAnchorProtocol() = default;
    virtual void ExtractFrame(const CEraseFrontArray& work, CEraseFrontArray& skipped,
                              CEraseFrontArray& frame) = 0;
    virtual void HandleFrame(const CEraseFrontArray& frame) = 0;
};

// The receive pass from the copy into the work buffer to the bound of 1000 bytes, step for
// step as the channel does it, over the anchor's arrays.
inline void AnchorDispatch(CEraseFrontArray& recv, std::span<CAnchorProtocol* const> protocols) {
    CEraseFrontArray work;
    CEraseFrontArray skipped;
    CEraseFrontArray frame;
    for (CAnchorProtocol* protocol : protocols) {
        work.RemoveAll();
        work.Add(recv.GetData(), recv.GetSize());
        recv.RemoveAll();
        while (!work.IsEmpty()) {
            protocol->ExtractFrame(work, skipped, frame);
            if (!skipped.IsEmpty()) {
                const int n = std::min(skipped.GetSize(), work.GetSize());
                recv.Add(skipped.GetData(), n);
                work.Remove(0, n);
                skipped.RemoveAll();
            } else if (!frame.IsEmpty()) {
                protocol->HandleFrame(frame);
                work.Remove(0, std::min(frame.GetSize(), work.GetSize()));
                frame.RemoveAll();
            } else {
                recv.Add(work.GetData(), work.GetSize());
                work.RemoveAll();
            }
        }
    }
    constexpr int kKeep = 1000;
    if (recv.GetSize() > kKeep) {
        recv.Remove(0, recv.GetSize() - kKeep);
    }
}

}  // namespace vzbench
