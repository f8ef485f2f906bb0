// The store: frames of every generator, decoded, written in batches of one transaction;
// and a query by station and time range on a store of two million frames.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "MixedStream.h"
#include "apps/vhfhost/format/FrameJson.h"
#include "apps/vhfhost/store/Store.h"
#include "host/protocols/Frames.h"

namespace vzbench {
namespace {

namespace fs = std::filesystem;
using vhfhost::FrameRecord;
using vhfhost::Store;

// Also the store id the last record of a batch must carry after the first insert into a fresh
// file, since ids there count up from 1.
constexpr int kBatch = 1000;
constexpr std::int64_t kMillions = 2'000'000;  // frames of the query's store
constexpr int kStations = 100;
constexpr std::int64_t kStepMs = 10;  // between frames of the query's store

// A scratch file that is gone afterwards, with its WAL and shared-memory files.
class ScratchStore {
public:
    // The process id in the name keeps two runs at the same time apart. Removing first clears what
    // an earlier process with the same id may have left, so the store starts empty and its ids
    // start at 1.
    explicit ScratchStore(const char* name)
        : m_path((fs::temp_directory_path() /
                  (std::string(name) + "-" + std::to_string(getpid()) + ".db"))
                     .string()) {
        Remove();
    }
    ~ScratchStore() { Remove(); }
    const std::string& Path() const { return m_path; }

private:
    void Remove() const {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            // The error_code overload does not throw, which matters because the destructor calls
            // this too. A file that does not exist is not an error.
            std::error_code ec;
            fs::remove(m_path + suffix, ec);
        }
    }
    std::string m_path;
};

// One decoded frame of every generator, as the channels hand them on.
std::vector<FrameRecord> DecodedRecords() {
    std::vector<Bytes> frames = GeneratorFrames();
    std::vector<FrameRecord> records;
    for (const Bytes& f : frames) {
        FrameRecord r;
        if (f[0] == 0x7E ? hostproto::DecodeBin(f, r.frame) : hostproto::DecodeText(f, r.frame)) {
            r.frame.channel = 1;
            r.asDecoded = true;
            records.push_back(std::move(r));
        }
    }
    return records;
}

std::vector<FrameRecord> Batch() {
    const std::vector<FrameRecord> kinds = DecodedRecords();
    std::vector<FrameRecord> batch;
    for (int i = 0; i < kBatch; ++i) {
        // Cycles through the kinds: with 12 of them, records 0, 12 and 24 would be the same frame.
        // There must be at least one kind, as the index is taken modulo their number.
        batch.push_back(kinds[static_cast<std::size_t>(i) % kinds.size()]);
        // One millisecond apart, so no two records of a batch share a receive time.
        batch.back().receivedMs = 1798185600000 + i;
    }
    return batch;
}

std::string Json(const FrameRecord& r) {
    std::string line;
    vhfhost::AppendFrameJson(line, r);
    return line;
}

double ItemsPerFrame(const std::vector<FrameRecord>& batch) {
    std::size_t items = 0;
    for (const FrameRecord& r : batch) {
        items += r.frame.items.size();
    }
    return static_cast<double>(items) / static_cast<double>(batch.size());
}

void SetFrameRate(benchmark::State& state, const std::vector<FrameRecord>& batch) {
    // The library multiplies the value by the iterations and divides by the measured time: 500
    // batches of 1000 frames in 2 seconds give 250,000 per second.
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(batch.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["items_per_frame"] = ItemsPerFrame(batch);
}

void BM_StoreInsert(benchmark::State& state) {
    // Declared before the store, so it is destroyed after it: the store closes before its files
    // are removed.
    ScratchStore file("vzbench-insert");
    std::string error;
    std::unique_ptr<Store> store = Store::Open(file.Path(), Store::Mode::ReadWrite, error);
    std::vector<FrameRecord> batch = Batch();
    // This first insert is not timed. It proves that the file was empty and that Insert writes the
    // new ids back into the batch.
    if (Fails(state, store && store->Insert(batch, error) && batch.back().storeId == kBatch,
              "the batch must be stored")) {
        return;
    }
    for (auto _ : state) {
        // The same batch is appended again on each pass, so the table grows while it is measured.
        store->Insert(batch, error);
    }
    std::vector<FrameRecord> back;
    if (Fails(state,
              store->ReadAfter(0, 1, back, error) && back.size() == 1 &&
                  Json(back[0]) == Json(batch[0]),
              "a stored frame must read back as it was")) {
        return;
    }
    SetFrameRate(state, batch);
}

// The anchor: what a run already spends on each frame to print it as a JSON line.
void BM_StoreInsertAnchor(benchmark::State& state) {
    const std::vector<FrameRecord> batch = Batch();
    std::size_t bytes = 0;
    std::string line;
    for (auto _ : state) {
        for (const FrameRecord& r : batch) {
            // Clearing keeps the string's capacity, so later frames rarely need to allocate.
            line.clear();
            vhfhost::AppendFrameJson(line, r);
            bytes += line.size();
        }
    }
    // Using the sum keeps the compiler from dropping the formatting as work without a result.
    benchmark::DoNotOptimize(bytes);
    SetFrameRate(state, batch);
}

// The anchor of the store's own cost: a minimal SQLite inserter of the same rows into
// the same table with the same pages, their keys in an index on the same span and
// station (WAL, synchronous=NORMAL, one prepared statement, one transaction a batch). The store
// leaves these frames' items to their bytes, so the rows' items are empty here too; the store's
// check that the bytes give them back is its own cost.
void BM_StoreInsertSqlite(benchmark::State& state) {
    ScratchStore file("vzbench-sqlite");
    const std::vector<FrameRecord> batch = Batch();
    const std::string items;
    sqlite3* db = nullptr;
    sqlite3_open(file.Path().c_str(), &db);
    const char* schema =
        "PRAGMA page_size=512; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        "PRAGMA wal_autocheckpoint=8192;"
        "CREATE TABLE frames(id INTEGER PRIMARY KEY, received_ms INTEGER NOT NULL, channel "
        "INTEGER NOT NULL, protocol TEXT NOT NULL, station TEXT NOT NULL, kind TEXT NOT NULL, "
        "function INTEGER, frame_time INTEGER, sequence INTEGER, items TEXT NOT NULL, bytes BLOB "
        "NOT NULL, channel_name TEXT, station_name TEXT, zone TEXT);"
        "CREATE INDEX frames_span_station ON frames(received_ms / 4096, station);";
    sqlite3_stmt* insert = nullptr;
    const bool ok =
        sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "INSERT INTO frames(received_ms, channel, protocol, station, kind, "
                           "function, frame_time, sequence, items, bytes) VALUES "
                           "(?,?,?,?,?,?,?,?,?,?)",
                           -1, &insert, nullptr) == SQLITE_OK;
    const auto text = [insert](int i, const std::string& t) {
        sqlite3_bind_text(insert, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    };
    const auto optional = [insert](int i, auto value) {
        value ? sqlite3_bind_int64(insert, i, static_cast<sqlite3_int64>(*value))
              : sqlite3_bind_null(insert, i);
    };
    bool stored = ok;
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (std::size_t k = 0; k < batch.size(); ++k) {
            const hostproto::DecodedFrame& f = batch[k].frame;
            sqlite3_bind_int64(insert, 1, batch[k].receivedMs);
            sqlite3_bind_int64(insert, 2, f.channel);
            text(3, f.protocol);
            text(4, f.station);
            text(5, f.kind);
            optional(6, f.function);
            optional(7, f.timestamp);
            optional(8, f.sequence);
            text(9, items);
            sqlite3_bind_blob(insert, 10, f.bytes.data(), static_cast<int>(f.bytes.size()),
                              SQLITE_STATIC);
            stored = sqlite3_step(insert) == SQLITE_DONE && stored;
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    if (Fails(state, stored, "every row must be stored")) {
        return;
    }
    SetFrameRate(state, batch);
}

BENCHMARK(BM_StoreInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreInsertAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreInsertSqlite)->Unit(benchmark::kMillisecond);

// Two million frames of 100 stations, one every 10 ms (about five and a half hours),
// made once by SQL from the rows of real frames.
class MillionsStore {
public:
    static MillionsStore& Get() {
        // Built on the first call and shared by both query benchmarks, however often the library
        // calls them. The files are removed when the process exits.
        static MillionsStore instance;
        return instance;
    }
    const std::string& Path() const { return m_file.Path(); }
    bool Ok() const { return m_ok; }

private:
    MillionsStore() : m_file("vzbench-query") {
        std::string error;
        std::unique_ptr<Store> store = Store::Open(Path(), Store::Mode::ReadWrite, error);
        std::vector<FrameRecord> seed = DecodedRecords();
        if (!store || !store->Insert(seed, error)) {
            return;
        }
        store.reset();
        sqlite3* db = nullptr;
        sqlite3_open(Path().c_str(), &db);
        const std::string sql =
            // Written once, straight into the file: no WAL to hold two million rows twice.
            "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kMillions - static_cast<std::int64_t>(seed.size())) +
            ") INSERT INTO frames(received_ms, channel, protocol, station, kind, function, "
            "frame_time, sequence, items, bytes) SELECT 1798185600000 + i * " +
            std::to_string(kStepMs) + ", 1 + i % 3, s.protocol, CAST(i % " +
            std::to_string(kStations) +
            " AS TEXT), s.kind, s.function, s.frame_time, s.sequence, s.items, s.bytes FROM n "
            "JOIN frames AS s ON s.id = 1 + i % " +
            std::to_string(seed.size()) +
            "; INSERT INTO frame_spans SELECT received_ms / 4096, station, id FROM frames WHERE "
            "id > (SELECT id FROM frame_spans_upto); UPDATE frame_spans_upto SET id = (SELECT "
            "max(id) FROM frames); COMMIT; PRAGMA journal_mode=WAL;";
        m_ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
    }
    ScratchStore m_file;
    bool m_ok = false;
};

// Station 42, one hour in the middle of the store: 3600 frames.
vhfhost::StoreFilter HourOfStation() {
    vhfhost::StoreFilter filter;
    filter.station = "42";
    // The range covers i from 720,000 up to but not including 1,080,000. Of these 360,000 rows one
    // in 100 has i % 100 == 42, which gives 3600.
    filter.sinceMs = 1798185600000 + 2 * 3600 * 1000;
    filter.untilMs = *filter.sinceMs + 3600 * 1000;
    return filter;
}

void BM_StoreQuery(benchmark::State& state) {
    MillionsStore& millions = MillionsStore::Get();
    std::string error;
    std::unique_ptr<Store> store =
        millions.Ok() ? Store::Open(millions.Path(), Store::Mode::ReadOnly, error) : nullptr;
    const vhfhost::StoreFilter filter = HourOfStation();
    std::size_t frames = 0;
    const auto count = [&frames](const FrameRecord&) { ++frames; };
    // The order of the conditions matters: Query fills the count that the last one compares. If
    // the store could not be built or opened, the null pointer ends the chain first.
    if (Fails(state,
              store && store->LastId() == kMillions && store->Query(filter, count, error) &&
                  frames == 3600,
              "the store must hold two million frames and the hour 3600 of station 42")) {
        return;
    }
    for (auto _ : state) {
        store->Query(filter, count, error);
    }
    // A constant, because the counter the callback increments keeps growing over the timed passes.
    state.counters["frames"] = 3600;
}

// The anchor: the same selection counted by a scan of every row, without the index.
void BM_StoreQueryAnchor(benchmark::State& state) {
    MillionsStore& millions = MillionsStore::Get();
    sqlite3* db = nullptr;
    sqlite3_open_v2(millions.Path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const vhfhost::StoreFilter filter = HourOfStation();
    sqlite3_stmt* stmt = nullptr;
    // NOT INDEXED forbids SQLite the table's indexes, which forces the scan.
    sqlite3_prepare_v2(db,
                       "SELECT count(*) FROM frames NOT INDEXED WHERE station = ? AND "
                       "received_ms >= ? AND received_ms < ?",
                       -1, &stmt, nullptr);
    // Bound as text, since the station column was filled with CAST AS TEXT. It must name the same
    // station as the filter, whose times are bound below.
    sqlite3_bind_text(stmt, 1, "42", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, *filter.sinceMs);
    sqlite3_bind_int64(stmt, 3, *filter.untilMs);
    std::int64_t n = 0;
    for (auto _ : state) {
        // A count without GROUP BY yields exactly one row, so one step does the whole scan. The
        // reset makes the statement runnable again and keeps its bindings.
        sqlite3_step(stmt);
        n = sqlite3_column_int64(stmt, 0);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // Checked after the loop because the timed scan itself produces the count. A failure still
    // marks the benchmark as an error.
    Fails(state, millions.Ok() && n == 3600, "the scan must count the same 3600 frames");
}

BENCHMARK(BM_StoreQuery)->Unit(benchmark::kMillisecond);
// Two passes are fixed here instead of letting the library choose, as each one reads two million
// rows.
BENCHMARK(BM_StoreQueryAnchor)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace vzbench
