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
// Making room on a full disk deletes at least this many rows a step.
constexpr std::size_t kRoomChunk = 16;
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
        m_checkpointer = std::make_unique<Checkpointer>(m_file);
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
    if (!InsertMakingRoom(writing, error)) {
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
        if (m_noRoom) {
            error =
                Path() + ": the disk is full and the store has no frame left to delete for room";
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

std::int64_t StoreSink::DeleteForRoom(std::size_t frames) {
    const std::int64_t forwarded =
        m_forwarded ? m_forwarded() : std::numeric_limits<std::int64_t>::max();
    // A deletion is written to the log too: one that the log has no room for on the full
    // disk is tried again smaller, after the log is checkpointed.
    std::string error;
    for (int limit = static_cast<int>(
             std::clamp<std::size_t>(frames, kRoomChunk, static_cast<std::size_t>(kDeleteChunk)));
         limit > 0; limit /= 2) {
        const std::int64_t done = m_store->DeleteOldest(forwarded, std::nullopt, limit, error);
        if (done > 0) {
            MadeRoom("the disk is full", done, 0);
            return done;
        }
        const std::int64_t waiting =
            done == 0 ? m_store->DeleteOldest(std::numeric_limits<std::int64_t>::max(),
                                              std::nullopt, limit, error)
                      : -1;
        if (waiting >= 0) {
            MadeRoom("the disk is full", waiting, waiting);
            return waiting;
        }
        if (!m_store->LastWasFull()) {
            return -1;
        }
        m_store->Checkpoint();
    }
    return -1;
}

bool StoreSink::InsertMakingRoom(std::span<FrameRecord> writing, std::string& error) {
    // On a full disk the room is found step by step, each step only when the last did not
    // do: the log's own room (a checkpoint, after which the next commit writes the log
    // from its start); then the oldest frames, about as many as the commit holds (a
    // deleted row leaves its pages to the next); and when that was not enough either, a
    // commit of half as many frames, which needs half the log (so a commit larger than the
    // log has room for costs a deletion of its size at each halving, not the whole store).
    // The newest frames are kept, and a batch larger than the disk is written as far as it
    // fits.
    m_noRoom = false;
    std::size_t piece = writing.size();
    bool logTaken = false;  // the log was checkpointed since the last commit or deletion
    bool deleted = false;   // frames were deleted for a commit of this size
    for (std::size_t at = 0; at < writing.size();) {
        const std::span<FrameRecord> part =
            writing.subspan(at, std::min(piece, writing.size() - at));
        if (m_store->Insert(part, error)) {
            at += part.size();
            logTaken = false;
            deleted = false;
            continue;
        }
        if (!m_store->LastWasFull()) {
            return false;
        }
        if (!logTaken) {
            m_store->Checkpoint();
            logTaken = true;
            continue;
        }
        if (!deleted || part.size() == 1) {
            const std::int64_t n = DeleteForRoom(part.size());
            if (n < 0) {
                return false;  // not even a deletion could be written: tried again later
            }
            if (n > 0) {
                logTaken = false;
                deleted = true;
                continue;
            }
        }
        if (part.size() == 1) {
            m_noRoom = true;
            return false;
        }
        piece = part.size() / 2;
        deleted = false;
    }
    return true;
}

void StoreSink::Stored(std::int64_t lastId) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= m_nextTidy) {
        m_nextTidy = now + kTidyEvery;
        Tidy();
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

bool StoreSink::Tidy() {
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
