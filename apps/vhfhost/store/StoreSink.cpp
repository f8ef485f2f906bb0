#include "apps/vhfhost/store/StoreSink.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace vhfhost {
namespace {

constexpr std::chrono::seconds kRetry{1};
// Retention looks at the store at most this often.
constexpr std::chrono::seconds kTidyEvery{1};
// Rows deleted a transaction, and transactions a look: a store far over its size comes
// down over a few looks rather than in one long stall.
constexpr int kDeleteChunk = 512;
constexpr int kDeleteSteps = 64;
// For the size, in smaller steps: each one looks again at what is in use.
constexpr int kSizeChunk = 64;
constexpr int kSizeSteps = 256;
// Making room is one episode until this long has passed without it.
constexpr std::chrono::seconds kEpisodeQuiet{30};

std::int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

StoreSink::StoreSink(const StoreFile& file, Report report, StoreSinkOptions options)
    : m_file(file), m_report(std::move(report)), m_options(options) {
    m_options.maxHeld = std::max<std::size_t>(m_options.maxHeld, 1);
}

StoreStats StoreSink::Stats() const {
    std::scoped_lock lock(m_statsMutex);
    return m_stats;
}

void StoreSink::NoteHeld() {
    std::scoped_lock lock(m_statsMutex);
    m_stats.held = m_held.size();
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

void StoreSink::StopBy(std::chrono::steady_clock::time_point) {
    {
        std::scoped_lock lock(m_mutex);
        m_stopping = true;
    }
    m_stopWake.notify_all();
}

bool StoreSink::TryOpen() {
    m_nextTry = std::chrono::steady_clock::now() + kRetry;
    std::string error;
    m_store = m_file.Connect(error);
    if (!m_store) {
        Fail(error);
        return false;
    }
    if (!m_checkpointer) {
        m_checkpointer = std::make_unique<Checkpointer>(m_file.Path());
    }
    m_store->CheckpointOn(*m_checkpointer);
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
    if (m_held.size() > m_options.maxHeld) {
        const std::size_t over = m_held.size() - m_options.maxHeld;
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(over));
        m_dropped += over;
        {
            std::scoped_lock lock(m_statsMutex);
            m_stats.dropped += over;
        }
        if (!m_dropReported) {
            m_report("store: more than " + std::to_string(m_options.maxHeld) +
                     " frames held; the oldest are dropped until the store can be written");
            m_dropReported = true;
        }
    }
    NoteHeld();
}

void StoreSink::Consume(std::span<FrameRecord> batch) {
    if (!m_held.empty() || !m_store) {
        Hold(batch);
        if (std::chrono::steady_clock::now() < m_nextTry || (!m_store && !TryOpen())) {
            return;
        }
        Write(m_held, true);
        return;
    }
    Write(batch, false);
}

bool StoreSink::Write(std::span<FrameRecord> writing, bool held) {
    if (writing.empty()) {
        return true;
    }
    m_writeStarted = std::chrono::steady_clock::now();
    std::string error;
    if (!InsertMakingRoom(writing, error, false)) {
        m_nextTry = std::chrono::steady_clock::now() + kRetry;
        // What went in before the failure (a batch written in parts) is not held again.
        std::int64_t stored = 0;
        std::vector<FrameRecord> rest;
        for (FrameRecord& r : writing) {
            stored = std::max(stored, r.storeId);
            if (r.storeId == 0) {
                rest.push_back(std::move(r));
            }
        }
        if (held) {
            m_held = std::move(rest);
            NoteHeld();
        } else {
            Hold(rest);
        }
        if (stored > 0 && m_onStored) {
            m_onStored(stored);
        }
        Fail(error);
        // A fresh connection next time: one opened while the file was read-only stays so.
        m_store.reset();
        return false;
    }
    if (!m_lastError.empty()) {
        std::string note = "store: " + Path() + ": writing again";
        if (held) {
            note += "; " + std::to_string(m_held.size()) + " held frame(s) stored";
        }
        if (m_dropped > 0) {
            note += "; " + std::to_string(m_dropped) + " frame(s) were dropped";
        }
        m_report(note);
        m_lastError.clear();
    }
    const std::int64_t last = writing.back().storeId;
    if (held) {
        m_held.clear();
        m_held.shrink_to_fit();
    }
    {
        std::scoped_lock lock(m_statsMutex);
        m_stats.written += writing.size();
        m_stats.held = 0;
        m_stats.problem.clear();
    }
    m_dropped = 0;
    m_dropReported = false;
    Stored(last);
    return true;
}

void StoreSink::KeepRoomFor(std::span<const FrameRecord> writing) {
    const std::int64_t need = Store::RoomFor(writing);
    const std::int64_t forwarded =
        m_forwarded ? m_forwarded() : std::numeric_limits<std::int64_t>::max();
    std::string error;
    for (int i = 0; i < kSizeSteps && m_store->FreeBytes() < need; ++i) {
        std::int64_t done = m_store->DeleteOldest(forwarded, std::nullopt, kSizeChunk, error);
        std::int64_t waiting = 0;
        if (done <= 0) {
            done = 0;
            waiting = std::max<std::int64_t>(
                m_store->DeleteOldest(std::numeric_limits<std::int64_t>::max(), std::nullopt,
                                      kSizeChunk, error),
                0);
        }
        if (done + waiting == 0) {
            break;
        }
        MadeRoom("the disk is full", done + waiting, waiting);
    }
}

bool StoreSink::InsertMakingRoom(std::span<FrameRecord> writing, std::string& error,
                                 bool roomMade) {
    // While the disk is full, room for a batch is made before it is written, from the
    // pages deleted rows left: a commit that took new pages past the end of the file
    // would leave the log holding what the file has no room for, and a log that cannot
    // be moved into the file can take no deletion either.
    if (m_episodeDeleted > 0) {
        KeepRoomFor(writing);
    }
    if (m_store->Insert(writing, error)) {
        return true;
    }
    // A full disk: make room by the retention rule (once a batch) and try again; a batch
    // larger than the room there is goes in halves.
    if (!m_store->LastWasFull()) {
        return false;
    }
    if (!roomMade) {
        Tidy(true, writing.size());
        roomMade = true;
        if (m_store->Insert(writing, error)) {
            return true;
        }
        if (!m_store->LastWasFull()) {
            return false;
        }
    }
    if (writing.size() < 2) {
        return false;
    }
    const std::size_t half = writing.size() / 2;
    return InsertMakingRoom(writing.first(half), error, roomMade) &&
           InsertMakingRoom(writing.subspan(half), error, roomMade);
}

void StoreSink::Stored(std::int64_t lastId) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= m_nextTidy) {
        m_nextTidy = now + kTidyEvery;
        Tidy(false, 0);
        if (now - m_lastRoomMade >= kEpisodeQuiet) {
            Finish();
        }
    }
    if (m_onStored) {
        m_onStored(lastId);
    }
    Pause();
}

void StoreSink::Pause() {
    if (m_options.window.count() > 0) {
        // From the start of the commit: a slow commit does not add to how long the next
        // frames wait.
        std::unique_lock lock(m_mutex);
        m_stopWake.wait_until(lock, m_writeStarted + m_options.window,
                              [this] { return m_stopping; });
    }
}

bool StoreSink::Tidy(bool full, std::size_t room) {
    const Retention& r = m_options.retention;
    const std::int64_t forwarded =
        m_forwarded ? m_forwarded() : std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
    std::string error;
    const auto remove = [&](std::int64_t upTo, std::optional<std::int64_t> beforeMs, int limit) {
        return std::max<std::int64_t>(m_store->DeleteOldest(upTo, beforeMs, limit, error), 0);
    };
    std::int64_t deleted = 0;
    if (r.keep) {
        const std::int64_t before =
            NowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(*r.keep).count();
        for (int i = 0; i < kDeleteSteps; ++i) {
            const std::int64_t n = remove(forwarded, before, kDeleteChunk);
            deleted += n;
            if (n < kDeleteChunk) {
                break;
            }
        }
    }
    if (full) {
        // Room for what could not be written, and some: forwarded frames first. The log is
        // emptied first, so that the deletion has room to be written.
        const int chunk = static_cast<int>(std::clamp<std::size_t>(2 * room, 64, kDeleteChunk));
        m_store->Checkpoint();
        const std::int64_t done = remove(forwarded, std::nullopt, chunk);
        const std::int64_t waiting = done > 0 ? 0 : remove(kAll, std::nullopt, chunk);
        MadeRoom("the disk is full", done + waiting, waiting);
        m_store->Checkpoint();
        return deleted + done + waiting > 0;
    }
    for (int i = 0; r.maxSize && i < kSizeSteps && m_store->UsedBytes() > *r.maxSize; ++i) {
        std::int64_t n = remove(forwarded, std::nullopt, kSizeChunk);
        if (n == 0) {
            n = remove(kAll, std::nullopt, kSizeChunk);
            MadeRoom("the store is at max_size", n, n);
        }
        if (n == 0) {
            break;
        }
        deleted += n;
    }
    return deleted > 0;
}

void StoreSink::MadeRoom(const char* why, std::int64_t deleted, std::int64_t unforwarded) {
    if (deleted <= 0) {
        return;
    }
    if (m_episodeDeleted == 0) {
        m_report("store: " + Path() + ": " + why +
                 "; the oldest frames are deleted to make room, those already forwarded first");
    }
    m_episodeDeleted += static_cast<std::uint64_t>(deleted);
    m_episodeUnforwarded += static_cast<std::uint64_t>(unforwarded);
    m_deletedUnforwarded += static_cast<std::uint64_t>(unforwarded);
    m_lastRoomMade = std::chrono::steady_clock::now();
}

void StoreSink::Finish() {
    if (m_episodeDeleted > 0) {
        m_report("store: " + Path() + ": " + std::to_string(m_episodeDeleted) +
                 " frame(s) deleted to make room, " + std::to_string(m_episodeUnforwarded) +
                 " of them not yet forwarded");
        m_episodeDeleted = 0;
        m_episodeUnforwarded = 0;
    }
}

}  // namespace vhfhost
