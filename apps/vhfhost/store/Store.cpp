#include "apps/vhfhost/store/Store.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string_view>
#include <thread>

#include "apps/vhfhost/config/Endpoints.h"
#include "apps/vhfhost/format/FrameJson.h"
#include "apps/vhfhost/format/Zone.h"
#include "apps/vhfhost/store/Checkpointer.h"
#include "apps/vhfhost/store/Statement.h"
#include "host/protocols/Frames.h"

namespace vhfhost {
namespace {

// "VZRA": marks a file as this program's store, so that another program's SQLite file
// is never taken over.
constexpr int kApplicationId = 0x565A5241;

// Version 1: frames and forward positions.
constexpr const char* kSchema = R"sql(
CREATE TABLE frames(
    id          INTEGER PRIMARY KEY,
    received_ms INTEGER NOT NULL,
    channel     INTEGER NOT NULL,
    protocol    TEXT NOT NULL,
    station     TEXT NOT NULL,
    kind        TEXT NOT NULL,
    function    INTEGER,
    frame_time  INTEGER,
    sequence    INTEGER,
    items       TEXT NOT NULL,
    bytes       BLOB NOT NULL);
CREATE INDEX frames_station_received ON frames(station, received_ms);
CREATE INDEX frames_received ON frames(received_ms);
CREATE TABLE forward(
    target  TEXT PRIMARY KEY,
    last_id INTEGER NOT NULL);
)sql";

// Step i brings a file of version i + 1 to version i + 2; only ever appended to, never
// changed once released (see the compatibility note in Store.h). For example:
//   "CREATE TABLE commands(id INTEGER PRIMARY KEY, ...)",
//   "ALTER TABLE frames ADD COLUMN names TEXT",
constexpr std::array<const char*, 4> kUpgrades{
    // 2: the names of a frame's channel and RTU, and the zone its times are read in (NULL
    // where not known).
    "ALTER TABLE frames ADD COLUMN channel_name TEXT;"
    "ALTER TABLE frames ADD COLUMN station_name TEXT;"
    "ALTER TABLE frames ADD COLUMN zone TEXT",
    // 3: the commands queued for the RTUs and their outcome events (store/Commands.cpp
    // reads and writes them). IF NOT EXISTS: files of development builds made them
    // before the version did.
    "CREATE TABLE IF NOT EXISTS commands("
    " id TEXT PRIMARY KEY, rtu INTEGER NOT NULL, channel INTEGER NOT NULL,"
    " bytes BLOB NOT NULL, text TEXT NOT NULL, due INTEGER NOT NULL,"
    " expires INTEGER NOT NULL, source TEXT NOT NULL, state TEXT NOT NULL,"
    " queued_ms INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS commands_state ON commands(state);"
    "CREATE TABLE IF NOT EXISTS command_events("
    " seq INTEGER PRIMARY KEY, id TEXT NOT NULL, event TEXT NOT NULL,"
    " detail TEXT NOT NULL, at INTEGER NOT NULL, channel INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS command_events_id ON command_events(id)",
    // 4: one index, by the span of the receive time (kSpanMs) and the station, in place of
    // the receive time's and the station's: a commit's frames of many stations go to the
    // index's last page or two rather than to a page of each station, and one index is
    // written a commit, not two. From this version a row may leave its items to its bytes
    // (items ''), which the protocol's decoder gives back as they were.
    "DROP INDEX IF EXISTS frames_station_received;"
    "DROP INDEX IF EXISTS frames_received;"
    "CREATE INDEX IF NOT EXISTS frames_span_station ON frames(received_ms / 4096, station)",
    // 5: the same keys in a table of their own, frame_spans, written a thousand frames at a
    // time (kSpanTail) rather than at every commit, which rewrote the index's last pages
    // and their parent each time. It holds every frame up to frame_spans_upto's id; the
    // frames after it are read by their ids. A frame deleted takes its entry with it.
    "DROP INDEX IF EXISTS frames_span_station;"
    "CREATE TABLE frame_spans(span INTEGER NOT NULL, station TEXT NOT NULL, id INTEGER NOT NULL,"
    " PRIMARY KEY(span, station, id)) WITHOUT ROWID;"
    "CREATE TABLE frame_spans_upto(id INTEGER NOT NULL);"
    "INSERT INTO frame_spans SELECT received_ms / 4096, station, id FROM frames;"
    "INSERT INTO frame_spans_upto SELECT coalesce(max(id), 0) FROM frames;"
    "CREATE TRIGGER frames_unspan AFTER DELETE ON frames BEGIN DELETE FROM frame_spans WHERE"
    " span = old.received_ms / 4096 AND station = old.station AND id = old.id; END",
};
constexpr int kSchemaVersion = 1 + static_cast<int>(kUpgrades.size());

// The span of frames_span_station, and the expression the index is made of (a query
// names it as written there).
constexpr std::int64_t kSpanMs = 4096;
#define VZ_SPAN_OF "received_ms / 4096"
constexpr const char* kSpanOf = VZ_SPAN_OF;
constexpr const char* kSpanOrder = VZ_SPAN_OF ", received_ms, id";
constexpr const char* kSpanNewest = VZ_SPAN_OF " DESC, received_ms DESC, id DESC";
// The first and the last receive time by the index: the first and last span, then within.
constexpr const char* kSpanEnds =
    "SELECT (SELECT min(received_ms) FROM frames WHERE " VZ_SPAN_OF " = (SELECT min(" VZ_SPAN_OF
    ") FROM frames)), (SELECT max(received_ms) FROM frames WHERE " VZ_SPAN_OF
    " = (SELECT max(" VZ_SPAN_OF ") FROM frames))";
// The same from the span table and the frames after its mark (?1).
constexpr const char* kSpanTableEnds =
    "SELECT min(coalesce(a, c), coalesce(c, a)), max(coalesce(b, d), coalesce(d, b)) FROM "
    "(SELECT (SELECT min(f.received_ms) FROM frame_spans s JOIN frames f ON f.id = s.id WHERE "
    "s.span = (SELECT min(span) FROM frame_spans)) AS a, (SELECT max(f.received_ms) FROM "
    "frame_spans s JOIN frames f ON f.id = s.id WHERE s.span = (SELECT max(span) FROM "
    "frame_spans)) AS b, (SELECT min(received_ms) FROM frames WHERE id > ?1) AS c, (SELECT "
    "max(received_ms) FROM frames WHERE id > ?1) AS d)";
#undef VZ_SPAN_OF
constexpr int kSpanVersion = 4;
constexpr int kSpanTableVersion = 5;
// The frames a commit leaves out of the span table at most: readers take them by their
// ids, and the commit that would leave this many puts them all in.
constexpr std::int64_t kSpanTail = 1024;
// New files: a commit writes each page it touches whole (the table's last page and its
// parent, the index's), and for the few frames of a quiet site's commit a small page
// is most of what it writes.
constexpr const char* kNewPageSize = "PRAGMA page_size=512";
// The log is moved into the file once it holds this much: each checkpoint writes every
// page the commits since the last one touched once more, and the pages every commit
// touches (the last ones) once for all of them. On a small file system a sixteenth of
// its size, so that the log never holds the room the file needs (see LogBytes).
constexpr std::int64_t kCheckpointBytes = 4 << 20;
constexpr std::int64_t kSmallestCheckpointBytes = 16 * 1024;

// How long a connection waits for another's lock.
constexpr int kBusyMs = 5000;

// The file grows in steps of this much, reserved ahead of the commits that need it (see
// Reserve).
constexpr std::int64_t kGrowBytes = 16 * 1024;

// A log left longer than twice its checkpoint size is cut back to that when it is
// taken again from its start.
constexpr std::int64_t kJournalLimitOver = 2;

constexpr const char* kColumns =
    "id, received_ms, channel, protocol, station, kind, function, frame_time, sequence, items, "
    "bytes, channel_name, station_name, zone";
// The same from frames as `f`.
constexpr const char* kColumnsOfF =
    "f.id, f.received_ms, f.channel, f.protocol, f.station, f.kind, f.function, f.frame_time, "
    "f.sequence, f.items, f.bytes, f.channel_name, f.station_name, f.zone";
// The same from a version 1 file, read as it is.
constexpr const char* kColumnsV1 =
    "id, received_ms, channel, protocol, station, kind, function, frame_time, sequence, items, "
    "bytes, NULL, NULL, NULL";

// The log's checkpoint size for a store at `path`: kCheckpointBytes, or a sixteenth of a
// smaller file system, so that a small disk is mostly the file's.
std::int64_t LogBytes(const std::string& path) {
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0) {
        return kCheckpointBytes;
    }
    const auto size =
        static_cast<std::int64_t>(fs.f_blocks) * static_cast<std::int64_t>(fs.f_frsize);
    return std::clamp(size / 16, kSmallestCheckpointBytes, kCheckpointBytes);
}

void BindOptionalInt(sqlite3_stmt* stmt, int index, const std::optional<int>& value) {
    if (value) {
        sqlite3_bind_int64(stmt, index, *value);
    } else {
        sqlite3_bind_null(stmt, index);
    }
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void BindTextOrNull(sqlite3_stmt* stmt, int index, const std::string& text) {
    if (text.empty()) {
        sqlite3_bind_null(stmt, index);
    } else {
        BindText(stmt, index, text);
    }
}

std::string ColumnText(sqlite3_stmt* stmt, int index) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)))
                : std::string();
}

template <typename T>
std::optional<T> ColumnOptional(sqlite3_stmt* stmt, int index) {
    if (sqlite3_column_type(stmt, index) == SQLITE_NULL) {
        return std::nullopt;
    }
    return static_cast<T>(sqlite3_column_int64(stmt, index));
}

// The frame's bytes decoded again by its protocol; false when they are not one frame of it.
bool DecodeStored(const std::string& protocol, std::span<const std::uint8_t> bytes,
                  hostproto::DecodedFrame& out) {
    if (protocol == "BIN") {
        return hostproto::DecodeBin(bytes, out);
    }
    if (protocol == "TEXT") {
        return hostproto::DecodeText(bytes, out);
    }
    return false;
}

bool SameItem(const hostproto::DecodedItem& a, const hostproto::DecodedItem& b) {
    return a.id == b.id && a.kind == b.kind && a.time == b.time && a.longItem == b.longItem &&
           std::equal(a.values.begin(), a.values.end(), b.values.begin(), b.values.end(),
                      [](double x, double y) {
                          return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
                      }) &&
           std::equal(a.raw.begin(), a.raw.end(), b.raw.begin(), b.raw.end());
}

// One row of kColumns; `scratch` holds a decoding of the bytes.
bool ReadRow(sqlite3_stmt* stmt, FrameRecord& record, hostproto::DecodedFrame& scratch) {
    record.storeId = sqlite3_column_int64(stmt, 0);
    record.receivedMs = sqlite3_column_int64(stmt, 1);
    hostproto::DecodedFrame& f = record.frame;
    f.Clear();
    f.channel = sqlite3_column_int(stmt, 2);
    f.protocol = ColumnText(stmt, 3);
    f.station = ColumnText(stmt, 4);
    f.kind = ColumnText(stmt, 5);
    f.function = ColumnOptional<int>(stmt, 6);
    f.timestamp = ColumnOptional<std::time_t>(stmt, 7);
    f.sequence = ColumnOptional<int>(stmt, 8);
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 10));
    f.bytes.assign(bytes, bytes + sqlite3_column_bytes(stmt, 10));
    record.labelled = true;
    record.asDecoded = false;
    FrameLabels& labels = record.labels;
    labels.Clear();
    labels.channelName = ColumnText(stmt, 11);
    labels.stationName = ColumnText(stmt, 12);
    const std::string zone = ColumnText(stmt, 13);
    labels.zone = zone.empty() ? nullptr : FindZone(zone);
    const auto* items = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 9));
    if (items != nullptr && *items == '\0') {
        if (!DecodeStored(f.protocol, f.bytes, scratch)) {
            return false;
        }
        f.items.swap(scratch.items);
        return true;
    }
    return items != nullptr &&
           ParseItemsJson(
               std::string_view(items, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 9))),
               f.items, &labels);
}

// The filter's conditions on the frames' columns (named with `prefix`), each value a
// placeholder that BindFilter binds.
std::string FilterClauses(const StoreFilter& filter, const std::string& prefix) {
    std::string where;
    const auto add = [&](const char* column, const char* placeholder) {
        where += " AND " + prefix + column + placeholder;
    };
    if (filter.station) {
        add("station", " = ?1");
    }
    if (filter.channel) {
        add("channel", " = ?2");
    }
    if (filter.kind) {
        add("kind", " = ?3");
    }
    if (filter.protocol) {
        add("protocol", " = ?7");
    }
    if (filter.sinceMs) {
        add("received_ms", " >= ?4");
    }
    if (filter.untilMs) {
        add("received_ms", " < ?5");
    }
    return where;
}

void BindFilter(sqlite3_stmt* s, const StoreFilter& filter) {
    if (filter.station) {
        BindText(s, 1, *filter.station);
    }
    if (filter.channel) {
        sqlite3_bind_int64(s, 2, *filter.channel);
    }
    if (filter.kind) {
        BindText(s, 3, *filter.kind);
    }
    if (filter.protocol) {
        BindText(s, 7, *filter.protocol);
    }
    if (filter.sinceMs) {
        sqlite3_bind_int64(s, 4, *filter.sinceMs);
    }
    if (filter.untilMs) {
        sqlite3_bind_int64(s, 5, *filter.untilMs);
    }
    if (filter.limit) {
        sqlite3_bind_int64(s, 6, *filter.limit);
    }
}

// Reads every row of a stepped statement; false on an error or a row that does not read.
bool ReadRows(sqlite3_stmt* stmt, const std::function<void(const FrameRecord&)>& each) {
    FrameRecord record;
    hostproto::DecodedFrame scratch;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (!ReadRow(stmt, record, scratch)) {
            return false;
        }
        each(record);
    }
    return rc == SQLITE_DONE;
}

}  // namespace

Store::Store(sqlite3* db, std::string path) : m_db(db), m_path(std::move(path)) {}

Store::~Store() {
    sqlite3_finalize(m_insert);
    sqlite3_finalize(m_pages);
    sqlite3_finalize(m_spansUpTo);
    sqlite3_close_v2(m_db);
}

std::string Store::Error(const char* what, int osError) const {
    std::string text = m_path + ": " + what + ": " + sqlite3_errmsg(m_db);
    const int code = sqlite3_extended_errcode(m_db);
    // SQLite keeps the reason of a failed write (EFBIG, ENOSPC) with the file, not here.
    const bool write = code == SQLITE_FULL || code == SQLITE_IOERR_WRITE ||
                       code == SQLITE_IOERR_FSYNC || code == SQLITE_IOERR_TRUNCATE;
    if (const int e = write && osError != 0 ? osError : sqlite3_system_errno(m_db); e != 0) {
        text += std::string(" (") + std::strerror(e) + ")";
    }
    return text;
}

bool Store::Exec(const char* sql, std::string& error) {
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = Error("cannot use the store");
        return false;
    }
    return true;
}

std::unique_ptr<Store> Store::Open(const std::string& path, Mode mode, std::string& error) {
    sqlite3* db = nullptr;
    const int flags =
        mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (db == nullptr) {
        error = path + ": cannot open the store: out of memory";
        return nullptr;
    }
    std::unique_ptr<Store> store(new Store(db, path));
    if (rc != SQLITE_OK) {
        error = store->Error("cannot open the store");
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    // The forwarder reads and records its position beside the writer.
    sqlite3_busy_timeout(db, kBusyMs);

    // The first read of the header: a file that is not SQLite fails here, untouched.
    int appId = 0;
    int version = 0;
    bool empty = false;
    {
        Statement check(db, "PRAGMA application_id");
        Statement user(db, "PRAGMA user_version");
        Statement tables(db, "SELECT count(*) FROM sqlite_schema");
        if (!check || sqlite3_step(check.get()) != SQLITE_ROW || !user ||
            sqlite3_step(user.get()) != SQLITE_ROW || !tables ||
            sqlite3_step(tables.get()) != SQLITE_ROW) {
            error = store->Error("cannot open the store");
            return nullptr;
        }
        appId = sqlite3_column_int(check.get(), 0);
        version = sqlite3_column_int(user.get(), 0);
        store->m_version = version;
        empty = sqlite3_column_int(tables.get(), 0) == 0;
    }
    if (appId != kApplicationId && !(appId == 0 && empty)) {
        error = path + ": cannot open the store: an SQLite file of another program";
        return nullptr;
    }
    if (mode == Mode::ReadOnly) {
        if (empty) {
            error = path + ": not a store (no frames table)";
            return nullptr;
        }
        return store;
    }
    if (version > kSchemaVersion) {
        error = path + ": cannot write the store: it has schema version " +
                std::to_string(version) + ", made by a newer vhfhost (this one writes " +
                std::to_string(kSchemaVersion) + ")";
        return nullptr;
    }
    // The page size is fixed by the first write (a WAL file keeps it), so only a new file
    // takes it.
    if (empty && !store->Exec(kNewPageSize, error)) {
        return nullptr;
    }
    // WAL with synchronous=NORMAL: a commit is in the file once its write() returns, so a
    // killed process loses nothing committed; only a power loss can undo the last commits.
    store->m_logBytes = LogBytes(path);
    if (!store->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", error) ||
        !BoundStoreLog(db, path, error)) {
        return nullptr;
    }
    if ((empty || version < kSchemaVersion) && !store->Upgrade(empty ? 0 : version, error)) {
        return nullptr;
    }
    store->m_version = kSchemaVersion;
    return store;
}

bool Store::Reserve() {
    // Before the commit goes into the log, the file is made as large as the commit leaves
    // the store (the pages the transaction holds now). A checkpoint then never has to grow
    // the file, so on a full disk the log can always be moved into it and deletions
    // written: a log holding pages past the file's end with no room for them would stop
    // the store for good. A full disk shows here instead, before anything is written. The
    // blocks are allocated, not written (SQLite's own size hint writes a byte into each
    // block); ahead by a step where there is room for it, else just what the commit needs.
    if (m_reserveFd < 0) {
        return true;
    }
    sqlite3_stmt* pages =
        Cached(m_pages, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
    if (pages == nullptr || sqlite3_step(pages) != SQLITE_ROW) {
        return true;  // the commit that follows says what is wrong
    }
    const std::int64_t bytes = sqlite3_column_int64(pages, 0);
    sqlite3_reset(pages);
    struct stat st {};
    if (fstat(m_reserveFd, &st) != 0 || st.st_size >= bytes) {
        return true;
    }
    int rc = 0;
    for (const std::int64_t to : {(bytes + kGrowBytes - 1) / kGrowBytes * kGrowBytes, bytes}) {
        do {
            rc = fallocate(m_reserveFd, 0, st.st_size, to - st.st_size);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0 || (errno != ENOSPC && errno != EFBIG)) {
            break;
        }
    }
    if (rc != 0 && errno != ENOSPC && errno != EFBIG) {
        return true;  // a file system that cannot reserve: written as it comes
    }
    m_reserveError = rc != 0 ? errno : 0;
    return rc == 0;
}

bool BoundStoreLog(sqlite3* db, const std::string& path, std::string& error) {
    Statement size(db, "PRAGMA page_size");
    if (!size || sqlite3_step(size.get()) != SQLITE_ROW) {
        error = path + ": cannot use the store: " + sqlite3_errmsg(db);
        return false;
    }
    const std::int64_t log = LogBytes(path);
    const std::int64_t pages =
        log / std::max<std::int64_t>(sqlite3_column_int64(size.get(), 0), 512);
    const std::string bounds =
        "PRAGMA wal_autocheckpoint=" + std::to_string(pages) +
        "; PRAGMA journal_size_limit=" + std::to_string(kJournalLimitOver * log);
    if (sqlite3_exec(db, bounds.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = path + ": cannot use the store: " + sqlite3_errmsg(db);
        return false;
    }
    return true;
}

void Store::CheckpointBeside() {
    sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void Store::CheckpointOn(Checkpointer& checkpointer) {
    Statement size(m_db, "PRAGMA page_size");
    const std::int64_t page = size && sqlite3_step(size.get()) == SQLITE_ROW
                                  ? std::max<std::int64_t>(sqlite3_column_int64(size.get(), 0), 512)
                                  : 512;
    checkpointer.Watch(m_db, static_cast<int>(m_logBytes / page));
}

bool Store::Upgrade(int from, std::string& error) {
    std::string steps = "BEGIN IMMEDIATE;";
    if (from == 0) {
        steps += kSchema;
        steps += "PRAGMA application_id=" + std::to_string(kApplicationId) + ";";
        from = 1;
    }
    for (int version = from; version < kSchemaVersion; ++version) {
        steps += kUpgrades[static_cast<std::size_t>(version - 1)];
        steps += ";";
    }
    steps += "PRAGMA user_version=" + std::to_string(kSchemaVersion) + "; COMMIT;";
    if (!Exec(steps.c_str(), error)) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

int StoreSchemaVersion() {
    return kSchemaVersion;
}

std::unique_ptr<StoreFile> StoreFile::Take(const std::string& path, std::string& error) {
    if (const std::string why = StorePathProblem(path); !why.empty()) {
        error = path + ": no place for a store: " + why;
        return nullptr;
    }
    // The lock is on the store file itself (flock, apart from SQLite's own byte-range
    // locks); a file that cannot be written yet is still locked, and written once it can.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) {
        error = path + ": cannot open the store: " + std::strerror(errno);
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        close(fd);
        error = e == EWOULDBLOCK
                    ? path +
                          ": the store is in use by another running vhfhost; one store "
                          "belongs to one program"
                    : path + ": cannot lock the store: " + std::strerror(e);
        return nullptr;
    }
    return std::unique_ptr<StoreFile>(new StoreFile(path, fd));
}

StoreFile::~StoreFile() {
    close(m_fd);
}

std::unique_ptr<Store> StoreFile::Connect(std::string& error) const {
    std::unique_ptr<Store> store = Store::Open(m_path, Store::Mode::ReadWrite, error);
    if (store) {
        store->m_reserveFd = m_fd;
    }
    return store;
}

const char* Store::Columns() const {
    return m_version >= 2 ? kColumns : kColumnsV1;
}

sqlite3_stmt* Store::Prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
    return stmt;
}

bool Store::Insert(std::span<FrameRecord> records, std::string& error) {
    if (m_insert == nullptr) {
        m_insert = Prepare(
            "INSERT INTO frames(received_ms, channel, protocol, station, kind, function, "
            "frame_time, sequence, items, bytes, channel_name, station_name, zone) "
            "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
        if (m_insert == nullptr) {
            error = Error("cannot write the store");
            return false;
        }
    }
    m_full = false;
    if (!Exec("BEGIN IMMEDIATE", error)) {
        NoteFailure(errno);
        return false;
    }
    for (FrameRecord& r : records) {
        const hostproto::DecodedFrame& f = r.frame;
        sqlite3_stmt* s = m_insert;
        sqlite3_bind_int64(s, 1, r.receivedMs);
        sqlite3_bind_int64(s, 2, f.channel);
        BindText(s, 3, f.protocol);
        BindText(s, 4, f.station);
        BindText(s, 5, f.kind);
        BindOptionalInt(s, 6, f.function);
        if (f.timestamp) {
            sqlite3_bind_int64(s, 7, *f.timestamp);
        } else {
            sqlite3_bind_null(s, 7);
        }
        BindOptionalInt(s, 8, f.sequence);
        if (!r.labelled) {
            if (r.itemsLeftOut && LabelsUseItems()) {
                // Points are configured: the labels need the items the lane left out.
                RestoreItems(r);
            }
            LabelFrame(f, r.labels);
            r.labelled = true;
        }
        m_items.clear();
        if (!ItemsInBytes(r)) {
            AppendItemsArray(m_items, f, &r.labels, true);
        }
        BindText(s, 9, m_items);
        sqlite3_bind_blob(s, 10, f.bytes.data(), static_cast<int>(f.bytes.size()), SQLITE_STATIC);
        BindTextOrNull(s, 11, r.labels.channelName);
        BindTextOrNull(s, 12, r.labels.stationName);
        if (r.labels.zone != nullptr) {
            BindText(s, 13, ZoneName(*r.labels.zone));
        } else {
            sqlite3_bind_null(s, 13);
        }
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) {
            const int e = errno;
            error = Error("cannot write the store", e);
            NoteFailure(e);
            sqlite3_reset(s);
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            for (FrameRecord& undone : records) {
                undone.storeId = 0;
            }
            return false;
        }
        sqlite3_reset(s);
        r.storeId = sqlite3_last_insert_rowid(m_db);
    }
    if (m_version >= kSpanTableVersion && !records.empty() &&
        !IndexSpans(records.back().storeId, error)) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        for (FrameRecord& undone : records) {
            undone.storeId = 0;
        }
        return false;
    }
    if (!Reserve()) {
        error = m_path + ": cannot write the store: " + std::strerror(m_reserveError);
        m_full = true;
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        for (FrameRecord& undone : records) {
            undone.storeId = 0;
        }
        return false;
    }
    if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const int e = errno;
        error = Error("cannot write the store", e);
        NoteFailure(e);
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        for (FrameRecord& undone : records) {
            undone.storeId = 0;
        }
        return false;
    }
    return true;
}

void Store::RestoreItems(FrameRecord& r) {
    if (DecodeStored(r.frame.protocol, r.frame.bytes, m_check)) {
        r.frame.items.swap(m_check.items);
        r.itemsLeftOut = false;
    }
}

bool Store::ItemsInBytes(const FrameRecord& r) {
    const hostproto::DecodedFrame& f = r.frame;
    if (!r.labels.points.empty() || (f.protocol != "BIN" && f.protocol != "TEXT")) {
        return false;
    }
    if (r.asDecoded) {
        return true;
    }
    // Made some other way: kept without its items only when the bytes give them back.
    return DecodeStored(f.protocol, f.bytes, m_check) &&
           std::equal(f.items.begin(), f.items.end(), m_check.items.begin(), m_check.items.end(),
                      SameItem);
}

bool Store::Query(const StoreFilter& filter, const std::function<void(const FrameRecord&)>& each,
                  std::string& error) {
    // From version 5 the frames after the span table's mark (the newest, fewer than
    // kSpanTail) are read by their ids and merged in; one snapshot for both reads.
    const bool table = m_version >= kSpanTableVersion;
    if (table && !Exec("BEGIN", error)) {
        return false;
    }
    const bool ok = QueryIn(filter, each, error);
    if (table) {
        sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    }
    return ok;
}

bool Store::QueryIn(const StoreFilter& filter, const std::function<void(const FrameRecord&)>& each,
                    std::string& error) {
    // Only placeholders take the filter's values.
    const bool table = m_version >= kSpanTableVersion;
    const std::int64_t upTo = table ? SpansUpTo() : 0;
    std::string with;
    std::string where = " WHERE 1";
    std::optional<std::pair<std::int64_t, std::int64_t>> spans;
    // The receive time's order is the span's and then its own: the index gives the
    // first, and only a span's rows are sorted.
    const char* from = " FROM frames";
    const char* order = "received_ms, id";
    const char* newest = "received_ms DESC, id DESC";
    const char* columns = Columns();
    if (m_version >= kSpanVersion) {
        spans = Spans(filter, upTo);
        if (!spans) {
            return true;  // nothing stored in the range
        }
        const char* span = kSpanOf;
        if (table) {
            from = " FROM frame_spans s CROSS JOIN frames f ON f.id = s.id";
            order = "s.span, f.received_ms, f.id";
            newest = "s.span DESC, f.received_ms DESC, f.id DESC";
            columns = kColumnsOfF;
            span = "s.span";
        } else {
            order = kSpanOrder;
            newest = kSpanNewest;
        }
        // A station: one look-up a span while the spans are fewer than the rows; past that
        // (a sparse store over a long range) a walk through the range costs less.
        const std::int64_t rows = LastId() - FirstId() + 1;
        if (filter.station && spans->second - spans->first < rows) {
            with =
                "WITH RECURSIVE spans(b) AS (SELECT ?8 UNION ALL SELECT b + 1 FROM spans WHERE b "
                "< ?9) ";
            where += std::string(" AND ") + span + " IN spans";
        } else {
            where += std::string(" AND ") + span + " BETWEEN ?8 AND ?9";
        }
        if (table && filter.station) {
            where += " AND s.station = ?1";
        }
    }
    const std::string filters = FilterClauses(filter, table ? "f." : "");
    std::string sql = std::string("SELECT ") + columns + from + where + filters;
    if (filter.limit) {
        sql = with + "SELECT * FROM (" + sql + " ORDER BY " + newest +
              " LIMIT ?6) ORDER BY received_ms, id";
    } else {
        sql = with + sql + " ORDER BY " + order;
    }
    Statement stmt(m_db, sql.c_str());
    if (!stmt) {
        error = Error("cannot read the store");
        return false;
    }
    BindFilter(stmt.get(), filter);
    if (spans) {
        sqlite3_bind_int64(stmt.get(), 8, spans->first);
        sqlite3_bind_int64(stmt.get(), 9, spans->second);
    }
    if (!table) {
        if (!ReadRows(stmt.get(), each)) {
            error = Error("cannot read the store");
            return false;
        }
        return true;
    }

    // The newest frames, not yet in the span table, in the same order.
    std::vector<FrameRecord> tail;
    {
        const std::string tailSql = std::string("SELECT ") + kColumnsOfF +
                                    " FROM frames f WHERE f.id > ?10" + filters +
                                    " ORDER BY f.received_ms, f.id";
        Statement tailStmt(m_db, tailSql.c_str());
        if (!tailStmt) {
            error = Error("cannot read the store");
            return false;
        }
        BindFilter(tailStmt.get(), filter);
        sqlite3_bind_int64(tailStmt.get(), 10, upTo);
        if (!ReadRows(tailStmt.get(), [&tail](const FrameRecord& r) { tail.push_back(r); })) {
            error = Error("cannot read the store");
            return false;
        }
    }
    // The two merged; with a limit, the newest that many of both.
    std::deque<FrameRecord> newestOnes;
    const auto emit = [&](const FrameRecord& r) {
        if (!filter.limit) {
            each(r);
            return;
        }
        newestOnes.push_back(r);
        if (static_cast<std::int64_t>(newestOnes.size()) > *filter.limit) {
            newestOnes.pop_front();
        }
    };
    const auto before = [](const FrameRecord& a, const FrameRecord& b) {
        return std::pair(a.receivedMs, a.storeId) < std::pair(b.receivedMs, b.storeId);
    };
    std::size_t next = 0;
    if (!ReadRows(stmt.get(), [&](const FrameRecord& r) {
            for (; next < tail.size() && before(tail[next], r); ++next) {
                emit(tail[next]);
            }
            emit(r);
        })) {
        error = Error("cannot read the store");
        return false;
    }
    for (; next < tail.size(); ++next) {
        emit(tail[next]);
    }
    for (const FrameRecord& r : newestOnes) {
        each(r);
    }
    return true;
}

std::int64_t Store::SpansUpTo() {
    sqlite3_stmt* stmt = Cached(m_spansUpTo, "SELECT id FROM frame_spans_upto");
    const std::int64_t upTo =
        stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_reset(stmt);
    return upTo;
}

sqlite3_stmt* Store::Cached(sqlite3_stmt*& slot, const char* sql) {
    if (slot == nullptr) {
        slot = Prepare(sql);
    }
    return slot;
}

bool Store::IndexSpans(std::int64_t lastId, std::string& error) {
    const std::int64_t upTo = SpansUpTo();
    if (lastId - upTo < kSpanTail) {
        return true;
    }
    Statement add(m_db,
                  "INSERT INTO frame_spans SELECT received_ms / 4096, station, id FROM frames "
                  "WHERE id > ?1");
    Statement mark(m_db, "UPDATE frame_spans_upto SET id = ?1");
    if (!add || !mark) {
        error = Error("cannot write the store");
        return false;
    }
    sqlite3_bind_int64(add.get(), 1, upTo);
    sqlite3_bind_int64(mark.get(), 1, lastId);
    if (sqlite3_step(add.get()) != SQLITE_DONE || sqlite3_step(mark.get()) != SQLITE_DONE) {
        const int e = errno;
        error = Error("cannot write the store", e);
        NoteFailure(e);
        return false;
    }
    return true;
}

std::optional<std::pair<std::int64_t, std::int64_t>> Store::Spans(const StoreFilter& filter,
                                                                  std::int64_t upTo) {
    Statement stmt(m_db, m_version >= kSpanTableVersion ? kSpanTableEnds : kSpanEnds);
    if (stmt && m_version >= kSpanTableVersion) {
        sqlite3_bind_int64(stmt.get(), 1, upTo);
    }
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW ||
        sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL) {
        return std::nullopt;
    }
    std::int64_t first = sqlite3_column_int64(stmt.get(), 0);
    std::int64_t last = sqlite3_column_int64(stmt.get(), 1);
    if (filter.sinceMs) {
        first = std::max(first, *filter.sinceMs);
    }
    if (filter.untilMs) {
        last = std::min(last, *filter.untilMs - 1);
    }
    if (first > last) {
        return std::nullopt;
    }
    // As SQLite's integer division: towards zero.
    return std::pair(first / kSpanMs, last / kSpanMs);
}

bool Store::ReadAfter(std::int64_t afterId, int limit, std::vector<FrameRecord>& out,
                      std::string& error) {
    const std::string sql =
        std::string("SELECT ") + Columns() + " FROM frames WHERE id > ? ORDER BY id LIMIT ?";
    Statement stmt(m_db, sql.c_str());
    if (!stmt) {
        error = Error("cannot read the store");
        return false;
    }
    sqlite3_bind_int64(stmt.get(), 1, afterId);
    sqlite3_bind_int64(stmt.get(), 2, limit);
    out.clear();
    if (!ReadRows(stmt.get(), [&out](const FrameRecord& r) { out.push_back(r); })) {
        error = Error("cannot read the store");
        return false;
    }
    return true;
}

std::int64_t Store::LastId() {
    Statement stmt(m_db, "SELECT max(id) FROM frames");
    return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
}

std::int64_t Store::ForwardPosition(const std::string& target, std::int64_t fresh) {
    Statement stmt(m_db, "SELECT last_id FROM forward WHERE target = ?");
    if (stmt) {
        BindText(stmt.get(), 1, target);
        if (sqlite3_step(stmt.get()) == SQLITE_ROW) {
            return sqlite3_column_int64(stmt.get(), 0);
        }
    }
    std::string error;
    SetForwardPosition(target, fresh, error);
    return fresh;
}

bool Store::SetForwardPosition(const std::string& target, std::int64_t id, std::string& error) {
    Statement stmt(m_db,
                   "INSERT INTO forward(target, last_id) VALUES (?, ?) "
                   "ON CONFLICT(target) DO UPDATE SET last_id = excluded.last_id");
    if (!stmt) {
        error = Error("cannot write the store");
        return false;
    }
    BindText(stmt.get(), 1, target);
    sqlite3_bind_int64(stmt.get(), 2, id);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        error = Error("cannot write the store");
        return false;
    }
    return true;
}

std::int64_t Store::FirstId() {
    Statement stmt(m_db, "SELECT min(id) FROM frames");
    return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
}

std::int64_t Store::UsedBytes() {
    Statement stmt(m_db,
                   "SELECT (page_count - freelist_count) * page_size FROM pragma_page_count, "
                   "pragma_freelist_count, pragma_page_size");
    return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
}

std::int64_t Store::FreeBytes() {
    Statement stmt(m_db,
                   "SELECT freelist_count * page_size FROM pragma_freelist_count, "
                   "pragma_page_size");
    return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
}

std::int64_t Store::DeleteOldest(std::int64_t upToId, std::optional<std::int64_t> beforeMs,
                                 int limit, std::string& error) {
    if (beforeMs && m_version >= kSpanVersion) {
        // Nothing old enough: said by the index, rather than by a walk through every row.
        Statement old(m_db, m_version >= kSpanTableVersion
                                ? "SELECT 1 FROM frame_spans s JOIN frames f ON f.id = s.id "
                                  "WHERE s.span <= ?1 AND f.received_ms < ?2 UNION ALL "
                                  "SELECT 1 FROM frames WHERE id > ?3 AND received_ms < ?2 "
                                  "LIMIT 1"
                                : "SELECT 1 FROM frames WHERE received_ms / 4096 <= ?1 AND "
                                  "received_ms < ?2 LIMIT 1");
        if (!old) {
            error = Error("cannot delete from the store");
            return -1;
        }
        sqlite3_bind_int64(old.get(), 1, (*beforeMs - 1) / kSpanMs);
        sqlite3_bind_int64(old.get(), 2, *beforeMs);
        if (m_version >= kSpanTableVersion) {
            sqlite3_bind_int64(old.get(), 3, SpansUpTo());
        }
        if (const int rc = sqlite3_step(old.get()); rc != SQLITE_ROW) {
            if (rc == SQLITE_DONE) {
                return 0;
            }
            error = Error("cannot delete from the store");
            return -1;
        }
    }
    // The newest frame always stays: a table left empty would give the next frame id 1
    // again, and every broker position past it would take the new frames for sent.
    Statement stmt(
        m_db, beforeMs ? "DELETE FROM frames WHERE id IN (SELECT id FROM frames WHERE id <= ?1 "
                         "AND id < (SELECT max(id) FROM frames) AND received_ms < ?3 "
                         "ORDER BY id LIMIT ?2)"
                       : "DELETE FROM frames WHERE id IN (SELECT id FROM frames WHERE id <= ?1 "
                         "AND id < (SELECT max(id) FROM frames) ORDER BY id LIMIT ?2)");
    if (!stmt) {
        error = Error("cannot delete from the store");
        return -1;
    }
    sqlite3_bind_int64(stmt.get(), 1, upToId);
    sqlite3_bind_int64(stmt.get(), 2, limit);
    if (beforeMs) {
        sqlite3_bind_int64(stmt.get(), 3, *beforeMs);
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        const int e = errno;
        error = Error("cannot delete from the store", e);
        NoteFailure(e);
        return -1;
    }
    return sqlite3_changes64(m_db);
}

bool Store::Checkpoint() {
    // RESTART, not TRUNCATE: the log keeps the blocks it has (cut back to its limit by the
    // next commit), so the deletions that make room have room to be written even where
    // the disk has none left. Another connection's checkpoint (the Checkpointer's, the
    // forwarder's) holds the checkpoint lock for a moment, and SQLite's busy handler
    // does not wait for that lock: this does, as long as the busy handler would.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyMs);
    for (;;) {
        const int rc =
            sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) {
            return rc == SQLITE_OK;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Store::NoteFailure(int osError) {
    const int code = sqlite3_extended_errcode(m_db);
    const int e = sqlite3_system_errno(m_db);
    m_full = code == SQLITE_FULL || e == ENOSPC || e == EFBIG ||
             ((code & 0xFF) == SQLITE_IOERR && (osError == ENOSPC || osError == EFBIG));
}

std::vector<std::tuple<std::string, std::string, long>> Store::CountByStationKind(
    std::int64_t afterId) {
    std::vector<std::tuple<std::string, std::string, long>> counts;
    Statement stmt(m_db,
                   "SELECT station, kind, count(*) FROM frames WHERE id > ? "
                   "GROUP BY station, kind ORDER BY length(station), station, kind");
    if (!stmt) {
        return counts;
    }
    sqlite3_bind_int64(stmt.get(), 1, afterId);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        counts.emplace_back(ColumnText(stmt.get(), 0), ColumnText(stmt.get(), 1),
                            static_cast<long>(sqlite3_column_int64(stmt.get(), 2)));
    }
    return counts;
}

bool ParseItemsJson(std::string_view text, std::vector<hostproto::DecodedItem>& items,
                    FrameLabels* labels) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsArray()) {
        return false;
    }
    items.clear();
    for (const auto& v : doc.GetArray()) {
        if (!v.IsObject() || !v.HasMember("id") || !v["id"].IsString()) {
            return false;
        }
        hostproto::DecodedItem& item = items.emplace_back();
        item.id.assign(v["id"].GetString(), v["id"].GetStringLength());
        if (auto it = v.FindMember("kind"); it != v.MemberEnd() && it->value.IsInt()) {
            item.kind = it->value.GetInt();
        }
        if (auto it = v.FindMember("long"); it != v.MemberEnd() && it->value.IsBool()) {
            item.longItem = it->value.GetBool();
        }
        if (auto it = v.FindMember("time"); it != v.MemberEnd() && it->value.IsInt64()) {
            item.time = static_cast<std::time_t>(it->value.GetInt64());
        }
        if (auto it = v.FindMember("point");
            labels != nullptr && it != v.MemberEnd() && it->value.IsString()) {
            PointLabel point;
            point.name.assign(it->value.GetString(), it->value.GetStringLength());
            if (auto u = v.FindMember("unit"); u != v.MemberEnd() && u->value.IsString()) {
                point.unit.assign(u->value.GetString(), u->value.GetStringLength());
            }
            auto value = v.FindMember("value");
            point.value = value != v.MemberEnd() && value->value.IsNumber()
                              ? value->value.GetDouble()
                              : std::numeric_limits<double>::quiet_NaN();
            labels->points.resize(items.size());
            labels->points.back() = std::move(point);
        }
        if (auto it = v.FindMember("values"); it != v.MemberEnd() && it->value.IsArray()) {
            for (const auto& n : it->value.GetArray()) {
                item.values.push_back(n.IsNumber() ? n.GetDouble()
                                                   : std::numeric_limits<double>::quiet_NaN());
            }
        }
        if (auto it = v.FindMember("raw"); it != v.MemberEnd() && it->value.IsArray()) {
            for (const auto& s : it->value.GetArray()) {
                if (s.IsString()) {
                    item.raw.emplace_back(s.GetString(), s.GetStringLength());
                }
            }
        }
    }
    return true;
}

}  // namespace vhfhost
