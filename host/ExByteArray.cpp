#include "host/ExByteArray.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

CExByteArray::CExByteArray(const CExByteArray& other) {
    const std::size_t live = other.m_nEnd - other.m_nHead;
    if (live > 0) {
        m_pBuf = std::make_unique_for_overwrite<std::uint8_t[]>(live);
        std::memcpy(m_pBuf.get(), other.GetData(), live);
        m_nCap = live;
        m_nEnd = live;
    }
}

CExByteArray& CExByteArray::operator=(const CExByteArray& other) {
    if (this != &other) {
        // Copied before anything is replaced, so a failed allocation leaves this array as it was.
        CExByteArray copy(other);
        Take(copy);
    }
    return *this;
}

CExByteArray& CExByteArray::operator=(CExByteArray&& other) noexcept {
    if (this != &other) {
        Take(other);
    }
    return *this;
}

// Leaves the other array empty but usable, with its offsets reset to match its missing storage.
void CExByteArray::Take(CExByteArray& other) noexcept {
    m_pBuf = std::move(other.m_pBuf);
    m_nCap = std::exchange(other.m_nCap, 0);
    m_nHead = std::exchange(other.m_nHead, 0);
    m_nEnd = std::exchange(other.m_nEnd, 0);
}

int CExByteArray::Add(std::span<const std::uint8_t> bytes) {
    return Add(bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)));
}

void CExByteArray::AddWithRoom(const std::uint8_t* data, std::size_t n) {
    const std::uint8_t* base = m_pBuf.get();
    // Bytes of this very array must outlive the move to new storage.
    const bool inside = std::greater_equal<>()(data, base) && std::less<>()(data, base + m_nCap);
    const std::unique_ptr<std::uint8_t[]> old = MakeRoom(n, !inside);
    std::memcpy(m_pBuf.get() + m_nEnd, data, n);
    m_nEnd += n;
}

std::unique_ptr<std::uint8_t[]> CExByteArray::MakeRoom(std::size_t n, bool mayCompact) {
    const std::size_t live = m_nEnd - m_nHead;
    // Moving the live bytes pays for itself only when it frees at least as many bytes as
    // it moves; otherwise the array doubles what is live, as a vector does. Either way an
    // append costs O(1) amortised.
    if (mayCompact && m_nHead >= live && live + n <= m_nCap) {
        Compact();
        return nullptr;
    }
    std::unique_ptr<std::uint8_t[]> old = std::move(m_pBuf);
    const std::size_t capacity = std::max(live + n, 2 * live);
    m_pBuf = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (live > 0) {
        std::memcpy(m_pBuf.get(), old.get() + m_nHead, live);
    }
    m_nCap = capacity;
    m_nHead = 0;
    m_nEnd = live;
    return old;
}

void CExByteArray::RemoveRange(int index, int count) {
    const int size = GetSize();
    if (index < 0 || count <= 0 || index >= size) {
        return;
    }
    // Clipping by subtraction cannot overflow as index + count could. With 10 bytes, removing 5 at
    // index 7 removes 3.
    count = std::min(count, size - index);
    // Remove handles shorter removals from the front itself, so index 0 here means the count
    // covers the whole array.
    if (index == 0) {
        // Everything goes.
        m_nHead = 0;
        m_nEnd = 0;
    } else {
        std::uint8_t* first = GetData() + index;
        std::memmove(first, first + count, static_cast<std::size_t>(size - index - count));
        m_nEnd -= static_cast<std::size_t>(count);
    }
    ShrinkIfSparse();
}

void CExByteArray::Compact() {
    if (m_nHead == 0) {
        return;
    }
    const std::size_t live = m_nEnd - m_nHead;
    std::memmove(m_pBuf.get(), m_pBuf.get() + m_nHead, live);
    m_nHead = 0;
    m_nEnd = live;
}

void CExByteArray::Release() {
    const std::size_t live = m_nEnd - m_nHead;
    if (live == 0) {
        m_pBuf.reset();
        m_nCap = 0;
        m_nHead = 0;
        m_nEnd = 0;
        return;
    }
    // Room for twice the live bytes keeps the next appends from growing it at once: 1024 live
    // bytes in 4096 move to 2048.
    Reallocate(std::max<std::size_t>(live * 2, 64));
}

void CExByteArray::Reallocate(std::size_t capacity) {
    const std::size_t live = m_nEnd - m_nHead;
    auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (live > 0) {
        std::memcpy(storage.get(), m_pBuf.get() + m_nHead, live);
    }
    m_pBuf = std::move(storage);
    m_nCap = capacity;
    m_nHead = 0;
    m_nEnd = live;
}
