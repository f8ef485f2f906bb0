#pragma once
// The store behind the output stage. It never stops the stage: a store that cannot be
// opened or written (a bad path, a file that is read-only, a full disk) is reported
// once, what could not be written is held (up to a bound) and written when the store
// takes it again, retried at most once a second on a fresh connection.
//
// Group commits: what arrived while one commit was written goes in the next, and the
// sink takes more a short window after the last commit began, so a busy store writes
// one transaction a window, not one a frame, and a frame is committed within about a
// window of arriving.
//
// Retention: frames already forwarded (all frames, with no broker) go when older than
// `keep` and, oldest first, when the store is over `max_size`; frames not yet forwarded
// go only when the forwarded ones are gone and the store is still over `max_size`, or
// the disk is full: counted and reported once an episode.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/vhfhost/format/FrameRecord.h"
#include "apps/vhfhost/store/Checkpointer.h"
#include "apps/vhfhost/store/Store.h"

namespace vhfhost {

struct Retention {
    std::optional<std::chrono::seconds> keep;  // [store] keep
    std::optional<std::int64_t> maxSize;       // [store] max_size, bytes in use
};

// What the sink has done, for the metrics and the health check; read from any thread.
struct StoreStats {
    std::uint64_t written = 0;      // frames stored
    std::uint64_t writeErrors = 0;  // opens and writes that failed
    std::uint64_t held = 0;         // frames waiting in memory for the store
    std::uint64_t dropped = 0;      // frames dropped from memory, over the whole run
    std::string problem;            // why the last attempt failed; empty while it works
};

struct StoreSinkOptions {
    std::size_t maxHeld = 100000;         // frames held in memory at most
    std::chrono::milliseconds window{0};  // from one commit's start to taking the next batch
    Retention retention;
};

class StoreSink : public RecordSink {
public:
    using Report = std::function<void(const std::string&)>;

    StoreSink(const StoreFile& file, Report report, StoreSinkOptions options = {});

    // Stores the batch (and what is held) and sets the frames' storeId; an empty batch
    // only retries what is held.
    void Consume(std::span<FrameRecord> batch) override;
    // Ends the window's wait for good: the program is stopping.
    void StopBy(std::chrono::steady_clock::time_point deadline) override;
    // Opens the store if it is not open; false (reported) when it cannot be.
    bool Open();
    // Tries now, not waiting for the next retry, to write what is held.
    void Retry();
    // Says how many frames an episode of making room has deleted, if one is going on.
    void Finish();

    // Called after each commit with the highest id stored.
    void OnStored(std::function<void(std::int64_t)> hook) { m_onStored = std::move(hook); }
    // The highest id whose frames have gone on to the broker; without it, every stored
    // frame counts as gone on. Set before the first frame.
    void ForwardedUpTo(std::function<std::int64_t()> forwarded) {
        m_forwarded = std::move(forwarded);
    }

    bool IsOpen() const { return m_store != nullptr; }
    // The highest id in the store (0 when it is empty or not open).
    std::int64_t LastId() const { return m_store ? m_store->LastId() : 0; }
    std::size_t Held() const { return m_held.size(); }
    std::uint64_t Dropped() const { return m_dropped; }
    // Frames not yet forwarded that were deleted to make room.
    std::uint64_t DeletedUnforwarded() const { return m_deletedUnforwarded; }
    const std::string& Path() const { return m_file.Path(); }
    StoreStats Stats() const;
    // Checkpoints run off the commit path so far.
    std::uint64_t Checkpoints() const { return m_checkpointer ? m_checkpointer->Done() : 0; }

private:
    bool TryOpen();
    void Fail(const std::string& why);
    void Hold(std::span<FrameRecord> batch);
    void NoteHeld();
    bool Write(std::span<FrameRecord> writing, bool held);
    // Stores the frames, making room on a full disk; false with `error` when some could
    // not be stored (m_noRoom: the disk is full and nothing is left to delete).
    bool InsertMakingRoom(std::span<FrameRecord> writing, std::string& error);
    // Deletes about `frames` of the oldest frames, forwarded ones first; the number deleted
    // (-1: the deletion failed).
    std::int64_t DeleteForRoom(std::size_t frames);
    void Stored(std::int64_t lastId);
    // Deletes what retention lets go. True when something was deleted.
    bool Tidy();
    // Deleting for room is an episode: its start and (in Finish) its count are said once.
    void MadeRoom(const char* why, std::int64_t deleted, std::int64_t unforwarded);
    void Pause();

    const StoreFile& m_file;
    Report m_report;
    StoreSinkOptions m_options;
    std::unique_ptr<Checkpointer> m_checkpointer;  // outlives every connection it watches
    std::unique_ptr<Store> m_store;
    std::vector<FrameRecord> m_held;  // not yet stored, oldest first
    std::uint64_t m_dropped = 0;
    bool m_dropReported = false;
    std::string m_lastError;  // what was reported; empty while all is well
    std::chrono::steady_clock::time_point m_nextTry{};
    std::chrono::steady_clock::time_point m_nextTidy{};
    std::function<void(std::int64_t)> m_onStored;
    std::function<std::int64_t()> m_forwarded;
    bool m_noRoom = false;  // the last write found nothing left to delete on a full disk
    std::uint64_t m_deletedUnforwarded = 0;
    std::uint64_t m_episodeDeleted = 0;  // in the episode going on; 0: none
    std::uint64_t m_episodeUnforwarded = 0;
    std::chrono::steady_clock::time_point m_lastRoomMade{};
    std::chrono::steady_clock::time_point m_writeStarted{};  // of the last commit

    mutable std::mutex m_statsMutex;
    StoreStats m_stats;  // under m_statsMutex

    std::mutex m_mutex;
    std::condition_variable m_stopWake;
    bool m_stopping = false;
};

}  // namespace vhfhost
