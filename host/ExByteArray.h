#pragma once
// The host's growable byte array.
//
// Removing bytes from the front costs O(1) amortised: the array keeps a head offset, and
// an append that needs room compacts when the dead front is at least as large as the live
// bytes (else it grows). When the live bytes shrink to a quarter of the capacity, the
// array gives the memory back, keeping twice what is live.
//
// Appending and removing from the front are inline: a protocol that takes or skips one
// byte at a time makes several of these calls per byte. They read the members into locals
// before storing bytes, since a byte store may alias any member and force reloads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

class CExByteArray {
public:
    CExByteArray() = default;
    CExByteArray(const std::uint8_t* data, int count) { Add(data, count); }
    // Copies hold the live bytes only; copying is not an append.
    CExByteArray(const CExByteArray& other);
    CExByteArray& operator=(const CExByteArray& other);
    CExByteArray(CExByteArray&& other) noexcept { Take(other); }
    CExByteArray& operator=(CExByteArray&& other) noexcept;
    ~CExByteArray() = default;

    const std::uint8_t* GetData() const { return m_pBuf.get() + m_nHead; }
    std::uint8_t* GetData() { return m_pBuf.get() + m_nHead; }
    int GetSize() const { return static_cast<int>(m_nEnd - m_nHead); }
    bool IsEmpty() const { return m_nEnd == m_nHead; }
    std::span<const std::uint8_t> Span() const { return {GetData(), m_nEnd - m_nHead}; }
    std::uint8_t operator[](int index) const { return GetData()[index]; }

    // Appends count bytes; a count of 0 or less (or no data) adds nothing.
    // Returns the number of bytes added.
    int Add(const std::uint8_t* data, int count) {
        if (data == nullptr || count <= 0) {
            return 0;
        }
        const auto n = static_cast<std::size_t>(count);
        const std::size_t end = m_nEnd;
        if (m_nCap - end < n) {
            AddWithRoom(data, n);
        } else {
            std::uint8_t* to = m_pBuf.get() + end;
            m_nEnd = end + n;
            if (n == 1) {
                // Protocols stepping through noise add one byte at a time; a call to
                // memcpy would cost more than the byte.
                *to = *data;
            } else {
                std::memcpy(to, data, n);
            }
        }
        return count;
    }
    int Add(std::span<const std::uint8_t> bytes);
    // Room for `count` more bytes past the end, for a reader to fill in place; Extend(n)
    // then keeps the first n of them. Any other call in between may move the room.
    std::uint8_t* Room(std::size_t count) {
        if (m_nCap - m_nEnd < count) {
            MakeRoom(count, true);
        }
        return m_pBuf.get() + m_nEnd;
    }
    void Extend(std::size_t n) { m_nEnd += std::min(n, m_nCap - m_nEnd); }

    // Removes count bytes at index and closes the gap; the range is clipped to the array.
    void Remove(int index, int count) {
        const std::size_t end = m_nEnd;
        const std::size_t head = m_nHead + static_cast<std::size_t>(count);
        if (index == 0 && count > 0 && head < end) {
            m_nHead = head;
            ShrinkIfSparse();
            return;
        }
        RemoveRange(index, count);
    }
    void RemoveAll() {
        m_nHead = 0;
        m_nEnd = 0;
        ShrinkIfSparse();
    }

    // Bytes of memory the array holds on to, for memory checks.
    std::size_t GetCapacity() const { return m_nCap; }

private:
    // Below this capacity the array keeps its memory; above it, a quarter-full array shrinks.
    static constexpr std::size_t kKeepCapacity = 2048;

    void AddWithRoom(const std::uint8_t* data, std::size_t n);
    // Makes room for n bytes past the end: moves the live bytes to the front (when allowed
    // and worth it) or to new storage. The old storage, which the caller keeps until it
    // has copied from it; null when there was none or nothing moved to new storage.
    std::unique_ptr<std::uint8_t[]> MakeRoom(std::size_t n, bool mayCompact);
    void RemoveRange(int index, int count);
    void Compact();
    void ShrinkIfSparse() {
        if (m_nCap > kKeepCapacity && (m_nEnd - m_nHead) * 4 <= m_nCap) {
            Release();
        }
    }
    // Gives the storage back, keeping twice what is live (none when nothing is).
    void Release();
    // Moves the live bytes to new storage of `capacity` bytes (at least what is live).
    void Reallocate(std::size_t capacity);
    void Take(CExByteArray& other) noexcept;

    // The bytes are [m_nHead, m_nEnd) of m_nCap bytes of storage.
    std::unique_ptr<std::uint8_t[]> m_pBuf;
    std::size_t m_nCap = 0;
    std::size_t m_nHead = 0;
    std::size_t m_nEnd = 0;
};
