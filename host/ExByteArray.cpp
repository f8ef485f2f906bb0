#include "host/ExByteArray.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {
// Below this capacity the array keeps its memory; above it, a quarter-full array shrinks.
constexpr std::size_t kKeepCapacity = 2048;

std::atomic<CExByteArrayObserver*> s_addObserver{nullptr};
}  // namespace

void CExByteArray::SetAddObserver(CExByteArrayObserver* observer) {
    s_addObserver.store(observer, std::memory_order_release);
}

int CExByteArray::Add(const std::uint8_t* data, int count) {
    if (data == nullptr || count <= 0) {
        return 0;
    }
    const std::size_t n = static_cast<std::size_t>(count);
    if (m_head > 0 && m_buf.size() + n > m_buf.capacity()) {
        Compact();
    }
    m_buf.insert(m_buf.end(), data, data + n);
    if (CExByteArrayObserver* observer = s_addObserver.load(std::memory_order_acquire)) {
        observer->OnAdd(*this, data, count);
    }
    return count;
}

int CExByteArray::Add(std::span<const std::uint8_t> bytes) {
    return Add(bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)));
}

void CExByteArray::Remove(int index, int count) {
    const int size = GetSize();
    if (index < 0 || count <= 0 || index >= size) {
        return;
    }
    count = std::min(count, size - index);
    if (index == 0) {
        m_head += static_cast<std::size_t>(count);
        if (m_head == m_buf.size()) {
            m_buf.clear();
            m_head = 0;
        } else if (m_head >= m_buf.size() - m_head) {
            Compact();
        }
    } else {
        auto first = m_buf.begin() + static_cast<long>(m_head) + index;
        m_buf.erase(first, first + count);
    }
    ShrinkIfSparse();
}

void CExByteArray::RemoveAll() {
    m_buf.clear();
    m_head = 0;
    ShrinkIfSparse();
}

void CExByteArray::Compact() {
    if (m_head == 0) {
        return;
    }
    const std::size_t live = m_buf.size() - m_head;
    std::memmove(m_buf.data(), m_buf.data() + m_head, live);
    m_buf.resize(live);
    m_head = 0;
}

void CExByteArray::ShrinkIfSparse() {
    const std::size_t live = m_buf.size() - m_head;
    if (m_buf.capacity() <= kKeepCapacity || live * 4 > m_buf.capacity()) {
        return;
    }
    std::vector<std::uint8_t> smaller;
    smaller.reserve(std::max<std::size_t>(live * 2, 64));
    smaller.insert(smaller.end(), m_buf.begin() + static_cast<long>(m_head), m_buf.end());
    m_buf.swap(smaller);
    m_head = 0;
}
