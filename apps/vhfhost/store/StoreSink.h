#pragma once
// The store behind the output stage: every batch in one transaction. It never stops the
// stage: a store that cannot be opened or written (a bad path, a full disk) is reported
// once, what could not be written is held (up to a bound) and written when the store
// takes it again, retried at most once a second.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/vhfhost/format/FrameRecord.h"
#include "apps/vhfhost/store/Store.h"

namespace vhfhost {

// What the sink has done, for the metrics and the health check; read from any thread.
struct StoreStats {
    std::uint64_t written = 0;      // frames stored
    std::uint64_t writeErrors = 0;  // opens and writes that failed
    std::uint64_t held = 0;         // frames waiting in memory for the store
    std::uint64_t dropped = 0;      // frames dropped from memory, over the whole run
    std::string problem;            // why the last attempt failed; empty while it works
};

class StoreSink : public RecordSink {
public:
    using Report = std::function<void(const std::string&)>;
    static constexpr std::size_t kDefaultHeld = 100000;

    StoreSink(std::string path, Report report, std::size_t maxHeld = kDefaultHeld);

    // Stores the batch (and what is held) and sets the frames' storeId; an empty batch
    // only retries what is held.
    void Consume(std::span<FrameRecord> batch) override;
    // Opens the store if it is not open; false (reported) when it cannot be.
    bool Open();
    // Tries now, not waiting for the next retry, to write what is held.
    void Retry();

    // Called after each commit with the highest id stored.
    void OnStored(std::function<void(std::int64_t)> hook) { m_onStored = std::move(hook); }

    bool IsOpen() const { return m_store != nullptr; }
    std::size_t Held() const { return m_held.size(); }
    std::uint64_t Dropped() const { return m_dropped; }
    const std::string& Path() const { return m_path; }
    StoreStats Stats() const;

private:
    bool TryOpen();
    void Fail(const std::string& why);
    void Hold(std::span<FrameRecord> batch);

    std::string m_path;
    Report m_report;
    std::size_t m_maxHeld;
    std::unique_ptr<Store> m_store;
    std::vector<FrameRecord> m_held;  // not yet stored, oldest first
    std::uint64_t m_dropped = 0;
    bool m_dropReported = false;
    std::string m_lastError;  // what was reported; empty while all is well
    std::chrono::steady_clock::time_point m_nextTry{};
    std::function<void(std::int64_t)> m_onStored;
    mutable std::mutex m_statsMutex;
    StoreStats m_stats;  // under m_statsMutex
};

}  // namespace vhfhost
