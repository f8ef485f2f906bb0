#pragma once
// The host's growable byte array.
//
// Removing bytes from the front costs O(1) amortised: the array keeps a head offset and
// compacts once the dead front is at least as large as the live bytes. When the live
// bytes shrink far below the capacity, the array gives the memory back.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class CExByteArray;

// Sees every append to every array, with the array it went to (tools trace what reaches a
// buffer this way). None is set by default; then an append costs one extra load and test.
class CExByteArrayObserver {
public:
    virtual ~CExByteArrayObserver() = default;
    virtual void OnAdd(const CExByteArray& array, const std::uint8_t* data, int count) = 0;
};

class CExByteArray {
public:
    CExByteArray() = default;
    CExByteArray(const std::uint8_t* data, int count) { Add(data, count); }

    const std::uint8_t* GetData() const { return m_buf.data() + m_head; }
    std::uint8_t* GetData() { return m_buf.data() + m_head; }
    int GetSize() const { return static_cast<int>(m_buf.size() - m_head); }
    bool IsEmpty() const { return m_buf.size() == m_head; }
    std::span<const std::uint8_t> Span() const { return {GetData(), m_buf.size() - m_head}; }
    std::uint8_t operator[](int index) const { return GetData()[index]; }

    // Appends count bytes; a count of 0 or less (or no data) adds nothing.
    // Returns the number of bytes added.
    int Add(const std::uint8_t* data, int count);
    int Add(std::span<const std::uint8_t> bytes);
    // Removes count bytes at index and closes the gap; the range is clipped to the array.
    void Remove(int index, int count);
    void RemoveAll();

    // Bytes of memory the array holds on to, for memory checks.
    std::size_t GetCapacity() const { return m_buf.capacity(); }

    // Process-wide; null removes it. Called after the bytes are stored, on the adding thread.
    static void SetAddObserver(CExByteArrayObserver* observer);

private:
    void Compact();
    void ShrinkIfSparse();

    std::vector<std::uint8_t> m_buf;
    std::size_t m_head = 0;
};
