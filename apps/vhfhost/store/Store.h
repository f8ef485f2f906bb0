#pragma once
// The durable store of decoded frames: one SQLite file in WAL mode. One frame a row of
// `frames`, found by the span of its receive time and its station in `frame_spans`
// (written a thousand frames at a time: the newest, after its mark, are read by their
// ids); a frame as its
// protocol decoded it keeps only its bytes, which give its items back (the row's items
// text is empty), any other frame its items as a JSON array. `forward` keeps how far
// each broker target has acknowledged. New files have small pages: a commit writes
// each page it touches whole.
//
// A running program holds its store through a StoreFile: the path checked, the file
// locked against a second program, and every connection the writer and the forwarder
// use made there. `query` reads with a read-only Store of its own beside a running
// program.
//
// Schema versions: the file's `PRAGMA user_version` says which schema it has;
// kSchemaVersion is the one this program writes. Compatibility:
//  - A file of an older version is brought up to this one when opened for writing, by
//    the upgrade steps from its version on, in one transaction (a failed step leaves it
//    as it was). A step adds (a table, an index, a column with a default) or replaces
//    an index, so what an older program wrote reads the same afterwards. The file keeps
//    the page size it was made with.
//  - A file of an older version opened read-only is read as it is: readers use only
//    what version 1 has, or check the version before using what came later.
//  - A file of a newer version is refused for writing (this program would leave the
//    newer tables behind what it writes) and read as far as this program knows.
// Versions: 1 frames and forward positions; 2 adds frames.channel_name, station_name and
// zone (a version 1 file read as it is has them NULL); 3 adds the commands and their
// events; 4 replaces the station and receive-time indexes with one by span and station,
// and lets a row keep its items in its bytes alone. A program before version 4 cannot
// read those rows (their items text is empty): it says it cannot read the store. 5 moves
// the keys of that index into the table frame_spans (a version 4 program reads such a
// file by scanning it).
// To change the schema, append one step to kUpgrades in Store.cpp; the version follows.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "apps/vhfhost/format/FrameRecord.h"
#include "apps/vhfhost/format/TimeText.h"  // ParseRfc3339, for the store's filters

struct sqlite3;
struct sqlite3_stmt;

namespace vhfhost {

// What `query` selects; every field left empty matches everything.
struct StoreFilter {
    std::optional<std::string> station;
    std::optional<int> channel;
    std::optional<std::string> kind;
    std::optional<std::string> protocol;
    std::optional<std::int64_t> sinceMs;  // received at or after (UTC ms)
    std::optional<std::int64_t> untilMs;  // received before (UTC ms)
    std::optional<std::int64_t> limit;    // the newest this many
};

class Store;
class Checkpointer;

// The schema version this program writes (see above).
int StoreSchemaVersion();

// Bounds the log of the store at `path` on a connection there (`db`) as the store's own
// connections bound it: the size at which a commit checkpoints, and the size the log is
// cut back to. False, with `error`, when the connection refuses.
bool BoundStoreLog(sqlite3* db, const std::string& path, std::string& error);

class StoreFile {
public:
    // Checks the path (a regular file, or a new one in an existing folder) and locks the
    // file for this process. Null, with one line in `error`, when the path is no place
    // for a store or another running program holds it.
    static std::unique_ptr<StoreFile> Take(const std::string& path, std::string& error);
    ~StoreFile();
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    // A new read-write connection (creating the schema, or upgrading it); each thread
    // uses its own. The StoreFile must outlive its connections: closing the lock's
    // descriptor while SQLite holds locks on the file would drop them.
    std::unique_ptr<Store> Connect(std::string& error) const;
    const std::string& Path() const { return m_path; }

private:
    StoreFile(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    std::string m_path;
    int m_fd;
};

class Store {
public:
    enum class Mode { ReadWrite, ReadOnly };

    // Opens (ReadWrite: creates) the file and its schema. Null, with one line in `error`,
    // when the file cannot be opened or is not an SQLite file of this program; a file
    // that is not one is left as it is.
    static std::unique_ptr<Store> Open(const std::string& path, Mode mode, std::string& error);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Stores the frames in one transaction and sets their storeId. False, with `error`,
    // when nothing of them was stored.
    bool Insert(std::span<FrameRecord> records, std::string& error);

    // The frames the filter selects, oldest first (by receive time, then id).
    bool Query(const StoreFilter& filter, const std::function<void(const FrameRecord&)>& each,
               std::string& error);
    // Up to `limit` frames with an id above `afterId`, in id order.
    bool ReadAfter(std::int64_t afterId, int limit, std::vector<FrameRecord>& out,
                   std::string& error);
    // The highest id stored (0 for none).
    std::int64_t LastId();

    // How far a broker target has acknowledged; a target seen the first time starts
    // after `fresh`.
    std::int64_t ForwardPosition(const std::string& target, std::int64_t fresh);
    bool SetForwardPosition(const std::string& target, std::int64_t id, std::string& error);

    // The lowest id stored (0 for none).
    std::int64_t FirstId();
    // Bytes of the file in use (pages not on the free list); deleted rows free pages
    // that later rows take, so the file stays near this.
    std::int64_t UsedBytes();
    // Bytes of the pages on the free list, which new rows take before the file grows.
    std::int64_t FreeBytes();
    // Deletes up to `limit` of the oldest frames with an id up to `upToId` and, when
    // given, received before `beforeMs`; never the newest frame, so ids never start over.
    // The number deleted, or -1 with `error`.
    std::int64_t DeleteOldest(std::int64_t upToId, std::optional<std::int64_t> beforeMs, int limit,
                              std::string& error);
    // Leaves this connection's checkpoints to `checkpointer` (which must outlive it): its
    // commits never run one while the log stays within bounds.
    void CheckpointOn(Checkpointer& checkpointer);
    // Moves what the log holds into the file and has the next commit write the log from
    // its start, so that on a full disk the log's own room is taken again first. False
    // when readers or another checkpoint kept it from doing all of that.
    bool Checkpoint();
    // A checkpoint beside the writer and the readers: as much of the log as they let it
    // move, without waiting for them.
    void CheckpointBeside();
    // The last failure was a full disk or file (ENOSPC, EFBIG).
    bool LastWasFull() const { return m_full; }

    // Frames per station and kind with an id above `afterId`.
    std::vector<std::tuple<std::string, std::string, long>> CountByStationKind(
        std::int64_t afterId);

    const std::string& Path() const { return m_path; }

private:
    Store(sqlite3* db, std::string path);
    bool Upgrade(int from, std::string& error);
    // Grows the file (if need be) to hold the pages of the transaction going on; false
    // (m_reserveError) when the disk or file is full.
    bool Reserve();
    bool Exec(const char* sql, std::string& error);
    std::string Error(const char* what, int osError = 0) const;
    sqlite3_stmt* Prepare(const char* sql);
    // The statement in `slot`, prepared there the first time (null when it cannot be).
    sqlite3_stmt* Cached(sqlite3_stmt*& slot, const char* sql);
    const char* Columns() const;  // what a read selects, by the file's schema version
    void NoteFailure(int osError);
    // The frame has no points and its bytes give its items back: the row need not
    // repeat them.
    bool ItemsInBytes(const FrameRecord& record);
    // Decodes the items of a record copied without them back from its bytes.
    void RestoreItems(FrameRecord& record);
    // The first and last span of the receive times the filter selects, within what is
    // stored; none when nothing is stored there.
    std::optional<std::pair<std::int64_t, std::int64_t>> Spans(const StoreFilter& filter,
                                                               std::int64_t upTo);
    // Query within a read transaction.
    bool QueryIn(const StoreFilter& filter, const std::function<void(const FrameRecord&)>& each,
                 std::string& error);
    // The id up to which every frame is in the span table.
    std::int64_t SpansUpTo();
    // Puts the frames after the mark into the span table once they are kSpanTail or more
    // (the last of them `lastId`), within the transaction going on.
    bool IndexSpans(std::int64_t lastId, std::string& error);

    sqlite3* m_db;
    std::string m_path;
    sqlite3_stmt* m_insert = nullptr;
    // Statements every commit runs, prepared once (Cached).
    sqlite3_stmt* m_pages = nullptr;
    sqlite3_stmt* m_spansUpTo = nullptr;
    std::string m_items;              // reused while writing a frame's items
    hostproto::DecodedFrame m_check;  // reused while checking a frame's bytes
    int m_version = 0;                // the file's schema version
    bool m_full = false;
    int m_reserveFd = -1;  // the StoreFile's descriptor, where the file is reserved ahead
    int m_reserveError = 0;
    std::int64_t m_logBytes = 4 << 20;  // the log's size at which it is checkpointed
    friend class StoreFile;
};

// The items of a frame as the store keeps them, the JSON array of its line with epoch
// seconds for a record's time (AppendItemsArray), back: the items and, into `labels` where given,
// their points.
bool ParseItemsJson(std::string_view text, std::vector<hostproto::DecodedItem>& items,
                    FrameLabels* labels = nullptr);

}  // namespace vhfhost
