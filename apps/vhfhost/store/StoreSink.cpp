#include "apps/vhfhost/store/StoreSink.h"

#include <algorithm>
#include <iterator>

namespace vhfhost {
namespace {

constexpr std::chrono::seconds kRetry{1};

}  // namespace

StoreSink::StoreSink(std::string path, Report report, std::size_t maxHeld)
    : m_path(std::move(path)),
      m_report(std::move(report)),
      m_maxHeld(std::max<std::size_t>(maxHeld, 1)) {}

StoreStats StoreSink::Stats() const {
    std::scoped_lock lock(m_statsMutex);
    return m_stats;
}

bool StoreSink::Open() {
    return m_store != nullptr || TryOpen();
}

void StoreSink::Retry() {
    if (!m_held.empty()) {
        m_nextTry = {};
        Consume({});
    }
}

bool StoreSink::TryOpen() {
    m_nextTry = std::chrono::steady_clock::now() + kRetry;
    std::string error;
    m_store = Store::Open(m_path, Store::Mode::ReadWrite, error);
    if (!m_store) {
        Fail(error);
        return false;
    }
    return true;
}

void StoreSink::Fail(const std::string& why) {
    {
        std::scoped_lock lock(m_statsMutex);
        ++m_stats.writeErrors;
        m_stats.held = m_held.size();
        m_stats.problem = why;
    }
    if (why != m_lastError) {
        m_report("store: " + why + "; frames are held in memory and written when it works again");
        m_lastError = why;
    }
}

void StoreSink::Hold(std::span<FrameRecord> batch) {
    m_held.insert(m_held.end(), batch.begin(), batch.end());
    {
        std::scoped_lock lock(m_statsMutex);
        m_stats.held = m_held.size();
    }
    if (m_held.size() > m_maxHeld) {
        const std::size_t over = m_held.size() - m_maxHeld;
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(over));
        m_dropped += over;
        std::scoped_lock lock(m_statsMutex);
        m_stats.dropped += over;
        m_stats.held = m_held.size();
        if (!m_dropReported) {
            m_report("store: more than " + std::to_string(m_maxHeld) +
                     " frames held; the oldest are dropped until the store can be written");
            m_dropReported = true;
        }
    }
}

void StoreSink::Consume(std::span<FrameRecord> batch) {
    const bool due = std::chrono::steady_clock::now() >= m_nextTry;
    if (!m_held.empty() || !m_store) {
        Hold(batch);
        if (!due || (!m_store && !TryOpen())) {
            return;
        }
        batch = std::span<FrameRecord>();
    }
    std::span<FrameRecord> writing = m_held.empty() ? batch : std::span<FrameRecord>(m_held);
    if (writing.empty()) {
        return;
    }
    std::string error;
    if (!m_store->Insert(writing, error)) {
        m_nextTry = std::chrono::steady_clock::now() + kRetry;
        if (m_held.empty()) {
            Hold(batch);
        }
        Fail(error);
        return;
    }
    if (!m_lastError.empty()) {
        std::string note = "store: " + m_path + ": writing again";
        if (!m_held.empty()) {
            note += "; " + std::to_string(m_held.size()) + " held frame(s) stored";
        }
        if (m_dropped > 0) {
            note += "; " + std::to_string(m_dropped) + " frame(s) were dropped";
        }
        m_report(note);
        m_lastError.clear();
    }
    const std::int64_t last = writing.back().storeId;
    {
        std::scoped_lock lock(m_statsMutex);
        m_stats.written += writing.size();
        m_stats.held = 0;
        m_stats.problem.clear();
    }
    m_held.clear();
    m_held.shrink_to_fit();
    m_dropped = 0;
    m_dropReported = false;
    if (m_onStored) {
        m_onStored(last);
    }
}

}  // namespace vhfhost
