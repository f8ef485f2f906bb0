// The store of decoded frames on real SQLite files: what goes in comes back as the same
// JSON, filters and times, files that are not a store, a full file, and the broker
// target's position.

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "Fixture.h"
#include "Hex.h"
#include "SmallDisk.h"
#include "StoreFile.h"
#include "TempDir.h"
#include "apps/vhfhost/broker/Forwarder.h"
#include "apps/vhfhost/format/FrameJson.h"
#include "apps/vhfhost/format/Labels.h"
#include "apps/vhfhost/format/TimeText.h"
#include "apps/vhfhost/store/Store.h"
#include "apps/vhfhost/store/StoreSink.h"
#include "host/protocols/Frames.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vhfhost::FrameRecord;
using vhfhost::Store;

// A directory of its own for each test, removed at the end.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_temp.Ok()); }
    std::string PathOf(const std::string& name) const { return (m_dir / name).string(); }

    std::unique_ptr<Store> OpenStore(const std::string& name = "frames.db") {
        std::string error;
        auto store = Store::Open(PathOf(name), Store::Mode::ReadWrite, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    vztest::TempDir m_temp{"vzstore"};
    const fs::path m_dir = m_temp.Dir();
};

hostproto::DecodedItem Item(std::string id, std::vector<double> values) {
    hostproto::DecodedItem item;
    item.id = std::move(id);
    item.values.assign(values.begin(), values.end());
    return item;
}

FrameRecord Record(std::int64_t receivedMs, int channel, std::string station, std::string kind) {
    FrameRecord r;
    r.receivedMs = receivedMs;
    r.frame.channel = channel;
    r.frame.protocol = kind == "text" || kind == "bcd" ? "TEXT" : "BIN";
    r.frame.station = std::move(station);
    r.frame.kind = std::move(kind);
    r.frame.bytes = vztest::FromHex("7E7E7E0401");
    return r;
}

// One frame of every shape the protocols make: every optional field set and not.
std::vector<FrameRecord> MixedFrames() {
    std::vector<FrameRecord> frames;
    FrameRecord self = Record(1798185600000, 1, "1", "self-report");
    self.frame.function = 0x2A;
    self.frame.timestamp = 1247788800;
    self.frame.sequence = 0;
    self.frame.items = {Item("0x54", {0}), Item("0x53", {345.67f}), Item("0xFFF0", {13.78f})};
    self.frame.bytes = vztest::FromHex(
        "7E7E7E240101002A00BF5F4A5400000000005300C3D5AC4352000000AA43F0FFE17A5C410000BE02");
    frames.push_back(self);

    FrameRecord wind = Record(1798185600001, 2, "41101", "wind");
    wind.frame.function = 0x3A;
    wind.frame.timestamp = 1247788860;
    hostproto::DecodedItem shortItem = Item("0x1F", {180, 0.1f});
    shortItem.kind = 2;
    hostproto::DecodedItem longItem = Item("0x29", {-1.5e-7, 3.4e38f});
    longItem.longItem = true;
    wind.frame.items = {shortItem, longItem};
    frames.push_back(wind);

    FrameRecord history = Record(1798185600002, 3, "2", "hourly-history");
    history.frame.function = 0x3C;
    history.frame.sequence = 65535;
    hostproto::DecodedItem timed = Item("0", {std::numeric_limits<double>::quiet_NaN()});
    timed.time = 1247785200;
    history.frame.items = {timed};
    frames.push_back(history);

    // Text from the radio: quotes, a backslash, a control and a non-ASCII character.
    FrameRecord text = Record(1798185600003, 3, "60066765", "text");
    hostproto::DecodedItem raw = Item("PF\"5\\", {5, 1e300});
    raw.raw = {"5", "a\x01\xC3\xA9"};
    text.frame.items = {raw, Item("TT", {})};
    frames.push_back(text);

    frames.push_back(Record(1798185600004, 4, "9", "raw"));  // no items
    return frames;
}

std::string Json(const FrameRecord& r) {
    std::string line;
    vhfhost::AppendFrameJson(line, r);
    return line;
}

std::vector<FrameRecord> QueryAll(Store& store, const vhfhost::StoreFilter& filter = {}) {
    std::vector<FrameRecord> out;
    std::string error;
    EXPECT_TRUE(store.Query(
        filter, [&](const FrameRecord& r) { out.push_back(r); }, error))
        << error;
    return out;
}

TEST_F(StoreTest, FramesComeBackAsTheSameJsonWithTheirIdAndReceiveTime) {
    auto store = OpenStore();
    std::vector<FrameRecord> frames = MixedFrames();
    std::string error;
    ASSERT_TRUE(store->Insert(frames, error)) << error;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].storeId, static_cast<std::int64_t>(i + 1));
    }
    store.reset();

    // A fresh connection, read-only, as `query` opens it.
    store = Store::Open(PathOf("frames.db"), Store::Mode::ReadOnly, error);
    ASSERT_NE(store, nullptr) << error;
    const std::vector<FrameRecord> back = QueryAll(*store);
    ASSERT_EQ(back.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(Json(back[i]), Json(frames[i]));
        EXPECT_EQ(back[i].storeId, frames[i].storeId);
        EXPECT_EQ(back[i].receivedMs, frames[i].receivedMs);
        EXPECT_EQ(back[i].frame.timestamp, frames[i].frame.timestamp);
    }

    std::vector<FrameRecord> after;
    ASSERT_TRUE(store->ReadAfter(2, 2, after, error)) << error;
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].storeId, 3);
    EXPECT_EQ(after[1].storeId, 4);
    EXPECT_EQ(store->LastId(), 5);
}

// The items column of the row with this id.
std::string ItemsText(const std::string& path, std::int64_t id) {
    sqlite3* db = nullptr;
    std::string text = "(none)";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT items FROM frames WHERE id = ?", -1, &stmt, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_int64(stmt, 1, id);
            if (sqlite3_step(stmt) == SQLITE_ROW) {
                text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return text;
}

// A frame as its decoder made it keeps only its bytes, which give its items back; one
// whose items are not what its bytes decode to, or that has points, keeps its items.
TEST_F(StoreTest, FramesAsDecodedKeepOnlyTheirBytesAndEveryFrameReadsBackAsItWas) {
    const auto decoded = hostproto::DecodeBin(MixedFrames()[0].frame.bytes);
    ASSERT_TRUE(decoded);
    ASSERT_GE(decoded->items.size(), 2u);
    FrameRecord base;
    base.receivedMs = 1798185600000;
    base.frame = *decoded;
    base.frame.channel = 1;
    struct Case {
        const char* what;
        FrameRecord record;
        bool itemsKept;
    };
    std::vector<Case> cases = {{"as decoded", base, false},
                               {"made elsewhere, the same items", base, false},
                               {"made elsewhere, a value changed", base, true},
                               {"with a point", base, true}};
    cases[0].record.asDecoded = true;
    cases[2].record.frame.items[1].values[0] += 1;
    FrameRecord& point = cases[3].record;
    point.asDecoded = true;
    point.labelled = true;
    point.labels.points.resize(point.frame.items.size());
    point.labels.points[1] = vhfhost::PointLabel{"level", "m", 1.5};
    std::vector<FrameRecord> records;
    for (const Case& c : cases) {
        records.push_back(c.record);
    }
    auto store = OpenStore();
    std::string error;
    ASSERT_TRUE(store->Insert(records, error)) << error;
    const std::vector<FrameRecord> back = QueryAll(*store);
    ASSERT_EQ(back.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(ItemsText(PathOf("frames.db"), records[i].storeId).empty(), !cases[i].itemsKept)
            << cases[i].what;
        EXPECT_EQ(Json(back[i]), Json(cases[i].record)) << cases[i].what;
    }
}

// A frame the output stage copied without its items is stored as the whole frame would
// be, and reads back whole: the store decodes its bytes where the site's points need the
// items, and takes them from the bytes on the way back.
TEST_F(StoreTest, FrameCopiedWithoutItsItemsIsStoredAsTheWholeFrame) {
    const auto decoded = hostproto::DecodeBin(MixedFrames()[0].frame.bytes);
    ASSERT_TRUE(decoded);
    FrameRecord whole;
    whole.receivedMs = 1798185600000;
    whole.frame = *decoded;
    whole.frame.channel = 1;
    whole.asDecoded = true;
    FrameRecord leftOut = whole;
    leftOut.frame.items.clear();
    leftOut.itemsLeftOut = true;

    vhfhost::SiteLabels points;
    vhfhost::PointRule rule;
    rule.kind = "self-report";
    rule.item = whole.frame.items[1].id;
    rule.name = "level";
    rule.unit = "m";
    points.points.push_back(rule);
    for (const bool withPoints : {false, true}) {
        SCOPED_TRACE(withPoints ? "with points" : "without points");
        vhfhost::InstallSiteLabels(withPoints ? std::make_shared<const vhfhost::SiteLabels>(points)
                                              : nullptr);
        const std::string name = withPoints ? "points.db" : "plain.db";
        auto store = OpenStore(name);
        std::vector<FrameRecord> records = {whole, leftOut};
        std::string error;
        ASSERT_TRUE(store->Insert(records, error)) << error;
        const std::vector<FrameRecord> back = QueryAll(*store);
        ASSERT_EQ(back.size(), 2U);
        EXPECT_EQ(ItemsText(PathOf(name), 2), ItemsText(PathOf(name), 1));
        EXPECT_EQ(ItemsText(PathOf(name), 2).empty(), !withPoints);
        EXPECT_EQ(Json(back[1]), Json(back[0]));
        EXPECT_EQ(back[1].frame.items.size(), whole.frame.items.size());
        EXPECT_EQ(back[1].labels.PointOf(1) != nullptr, withPoints);
    }
    vhfhost::InstallSiteLabels(nullptr);
}

TEST_F(StoreTest, QueriesSelectByStationChannelKindAndTimeNewestLast) {
    auto store = OpenStore();
    // Received out of id order on purpose: a query orders by receive time.
    std::vector<FrameRecord> frames = {
        Record(1000, 1, "1", "self-report"),  // id 1
        Record(3000, 1, "1", "wind"),         // id 2
        Record(2000, 2, "1", "self-report"),  // id 3
        Record(4000, 2, "2", "self-report"),  // id 4
        Record(5000, 1, "1", "self-report"),  // id 5
    };
    std::string error;
    ASSERT_TRUE(store->Insert(frames, error)) << error;

    struct Case {
        const char* what;
        vhfhost::StoreFilter filter;
        std::vector<std::int64_t> ids;
    };
    vhfhost::StoreFilter station1;
    station1.station = "1";
    vhfhost::StoreFilter range = station1;
    range.sinceMs = 2000;
    range.untilMs = 5000;  // until is exclusive
    vhfhost::StoreFilter newest = station1;
    newest.limit = 2;
    vhfhost::StoreFilter kindChannel;
    kindChannel.kind = "self-report";
    kindChannel.channel = 1;
    vhfhost::StoreFilter none;
    none.station = "1' OR '1'='1";
    vhfhost::StoreFilter zero;
    zero.limit = 0;
    const Case cases[] = {
        {"everything", {}, {1, 3, 2, 4, 5}},
        {"station", station1, {1, 3, 2, 5}},
        {"station and time range", range, {3, 2}},
        {"the newest two, newest last", newest, {2, 5}},
        {"kind and channel", kindChannel, {1, 5}},
        {"a value is never SQL", none, {}},
        {"limit 0", zero, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> ids;
        for (const FrameRecord& r : QueryAll(*store, c.filter)) {
            ids.push_back(r.storeId);
        }
        EXPECT_EQ(ids, c.ids) << c.what;
    }

    // A few frames years apart: a station's query walks the range rather than looking up
    // each of its spans.
    auto sparse = OpenStore("sparse.db");
    std::vector<FrameRecord> far = {
        Record(1000000000000, 1, "7", "self-report"), Record(1798185600000, 1, "8", "self-report"),
        Record(1500000000000, 1, "7", "self-report"), Record(1798185600000, 1, "7", "self-report")};
    ASSERT_TRUE(sparse->Insert(far, error)) << error;
    vhfhost::StoreFilter seven;
    seven.station = "7";
    vhfhost::StoreFilter sevenSince = seven;
    sevenSince.sinceMs = 1200000000000;
    vhfhost::StoreFilter sevenNewest = seven;
    sevenNewest.limit = 1;
    const Case sparseCases[] = {
        {"a station over the years", seven, {1, 3, 4}},
        {"since", sevenSince, {3, 4}},
        {"the newest", sevenNewest, {4}},
    };
    for (const Case& c : sparseCases) {
        std::vector<std::int64_t> ids;
        for (const FrameRecord& r : QueryAll(*sparse, c.filter)) {
            ids.push_back(r.storeId);
        }
        EXPECT_EQ(ids, c.ids) << c.what;
    }
}

TEST_F(StoreTest, QueriesReadTheSpanTableAndTheNewestFramesAfterItAsOne) {
    // 1500 frames in commits of 100: the commit that reaches 1024 frames past the span
    // table's mark puts them in it, and the last 400 are read by their ids. Receive
    // times step a second, every other frame 1.5 s late, so frames on either side of the
    // mark interleave in time; every query must give what a filter over all of them gives.
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    constexpr std::int64_t kBase = 1798185600000;
    std::vector<FrameRecord> all;
    for (int i = 0; i < 1500; ++i) {
        all.push_back(Record(kBase + i * 1000 + (i % 2) * 1500, 1 + i % 3,
                             std::to_string(1 + i % 7), i % 2 == 0 ? "wind" : "self-report"));
    }
    std::string error;
    for (std::size_t at = 0; at < all.size(); at += 100) {
        ASSERT_TRUE(store->Insert(std::span(all).subspan(at, 100), error)) << error;
    }
    const std::string path = PathOf("frames.db");
    ASSERT_EQ(vztest::StoreInt(path, "SELECT count(*) FROM frame_spans"), 1100);

    const auto expected = [&all](const vhfhost::StoreFilter& f, std::int64_t firstId) {
        std::vector<const FrameRecord*> pick;
        for (const FrameRecord& r : all) {
            if (r.storeId >= firstId && (!f.station || r.frame.station == *f.station) &&
                (!f.channel || r.frame.channel == *f.channel) &&
                (!f.kind || r.frame.kind == *f.kind) &&
                (!f.sinceMs || r.receivedMs >= *f.sinceMs) &&
                (!f.untilMs || r.receivedMs < *f.untilMs)) {
                pick.push_back(&r);
            }
        }
        std::sort(pick.begin(), pick.end(), [](const FrameRecord* a, const FrameRecord* b) {
            return std::pair(a->receivedMs, a->storeId) < std::pair(b->receivedMs, b->storeId);
        });
        if (f.limit && static_cast<std::int64_t>(pick.size()) > *f.limit) {
            pick.erase(pick.begin(), pick.end() - *f.limit);
        }
        std::vector<std::int64_t> ids;
        for (const FrameRecord* r : pick) {
            ids.push_back(r->storeId);
        }
        return ids;
    };
    struct Case {
        const char* name;
        vhfhost::StoreFilter filter;
    };
    const auto filter = [](std::optional<std::string> station, std::optional<std::int64_t> since,
                           std::optional<std::int64_t> until, std::optional<std::int64_t> limit) {
        vhfhost::StoreFilter f;
        f.station = std::move(station);
        f.sinceMs = since;
        f.untilMs = until;
        f.limit = limit;
        return f;
    };
    std::vector<Case> cases = {
        {"everything", {}},
        {"a station", filter("3", {}, {}, {})},
        {"a station across the mark", filter("5", kBase + 1000000, kBase + 1200000, {})},
        {"a time range across the mark", filter({}, kBase + 1090000, kBase + 1110000, {})},
        {"only the newest", filter({}, kBase + 1450000, {}, {})},
        {"the newest ten", filter({}, {}, {}, 10)},
        {"a station's newest 500", filter("2", {}, {}, 500)},
    };
    Case byKind{"a kind on a channel", {}};
    byKind.filter.kind = "wind";
    byKind.filter.channel = 2;
    cases.push_back(byKind);
    const auto ids = [&](const vhfhost::StoreFilter& f) {
        std::vector<std::int64_t> out;
        for (const FrameRecord& r : QueryAll(*store, f)) {
            out.push_back(r.storeId);
        }
        return out;
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids(c.filter), expected(c.filter, 1)) << c.name;
    }

    // Deleting the oldest takes their entries with them.
    EXPECT_EQ(
        store->DeleteOldest(std::numeric_limits<std::int64_t>::max(), std::nullopt, 300, error),
        300);
    EXPECT_EQ(vztest::StoreInt(path, "SELECT count(*) FROM frame_spans"), 800);
    for (const Case& c : cases) {
        EXPECT_EQ(ids(c.filter), expected(c.filter, 301)) << c.name << ", after deleting";
    }
    // Nothing received before the first frame left: nothing to delete by age.
    EXPECT_EQ(
        store->DeleteOldest(std::numeric_limits<std::int64_t>::max(), kBase + 290000, 100, error),
        0);
}

TEST(StoreTimes, Rfc3339ReadsAsUtcMilliseconds) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"2009-07-16T16:00:00Z", 1247760000000},
        {"2009-07-17T00:00:00+08:00", 1247760000000},
        {"2009-07-16t10:30:00.5-05:30", 1247760000500},
        {"2009-07-16 16:00:00.123456z", 1247760000123},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2023-02-29T00:00:00Z", std::nullopt},  // no such day
        {"2009-07-16T16:00:00", std::nullopt},   // no zone
        {"2009-07-16T24:00:00Z", std::nullopt},
        {"2009-07-16T16:00:00.Z", std::nullopt},
        {"2009-07-16T16:00:00+0800", std::nullopt},
        {"2009-07-16T16:00:00Zjunk", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vhfhost::ParseRfc3339(c.text), c.ms) << c.text;
    }
}

TEST_F(StoreTest, FilesThatAreNotAStoreAreRefusedAndLeftAsTheyWere) {
    const std::string text = PathOf("notes.txt");
    const std::string notes = "these are not frames\n" + std::string(5000, 'x');
    std::ofstream(text) << notes;
    const std::string other = PathOf("other.db");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE accounts(name TEXT)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    fs::create_directory(PathOf("adir"));
    struct Case {
        std::string path;
        const char* says;
    };
    const Case cases[] = {
        {text, "file is not a database"},
        {other, "an SQLite file of another program"},
        {PathOf("missing/dir/frames.db"), "unable to open database file"},
        {PathOf("adir"), "cannot open the store"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(Store::Open(c.path, Store::Mode::ReadWrite, error), nullptr) << c.path;
        EXPECT_THAT(error, HasSubstr(c.path + ": ")) << c.path;
        EXPECT_THAT(error, HasSubstr(c.says)) << c.path;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    std::ifstream in(text);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), notes);
    EXPECT_FALSE(fs::exists(text + "-wal"));
}

// Frames of `size` bytes each, numbered on from `sent` (their receive time is their
// number).
std::vector<FrameRecord> Batch(std::int64_t& sent, int n, std::size_t size = 512) {
    std::vector<FrameRecord> b;
    for (int i = 0; i < n; ++i) {
        FrameRecord r = Record(++sent, 1, "1", "self-report");
        r.frame.bytes.assign(size, static_cast<std::uint8_t>(sent));
        b.push_back(std::move(r));
    }
    return b;
}

// The numbers (receive times) of the frames in the store, in order.
std::vector<std::int64_t> StoredNumbers(const std::string& path) {
    std::string error;
    auto store = Store::Open(path, Store::Mode::ReadOnly, error);
    EXPECT_NE(store, nullptr) << error;
    std::vector<std::int64_t> numbers;
    if (store) {
        for (const FrameRecord& r : QueryAll(*store)) {
            EXPECT_EQ(r.frame.bytes.front(), static_cast<std::uint8_t>(r.receivedMs));
            numbers.push_back(r.receivedMs);
        }
    }
    return numbers;
}

std::uintmax_t LargestFile(const std::string& path) {
    std::uintmax_t largest = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(path + suffix, ec);
        largest = std::max(largest, ec ? 0 : size);
    }
    return largest;
}

std::unique_ptr<vhfhost::StoreFile> Take(const std::string& path) {
    std::string error;
    auto file = vhfhost::StoreFile::Take(path, error);
    EXPECT_NE(file, nullptr) << error;
    return file;
}

TEST_F(StoreTest, SinkOnAFullDiskDeletesTheOldestForwardedFirstAndKeepsEveryNewFrame) {
    const std::string path = PathOf("full.db");
    const auto file = Take(path);
    ASSERT_NE(file, nullptr);
    std::vector<std::string> reports;
    vhfhost::StoreSink sink(*file, [&](const std::string& r) { reports.push_back(r); });
    std::int64_t forwarded = 10;
    sink.ForwardedUpTo([&forwarded] { return forwarded; });
    ASSERT_TRUE(sink.Open());
    std::int64_t sent = 0;
    auto first = Batch(sent, 20);
    sink.Consume(first);
    ASSERT_EQ(first.back().storeId, 20);

    // Past this size every write fails with EFBIG, as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = LargestFile(path) + 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 60; ++i) {
        auto b = Batch(sent, 10);
        sink.Consume(b);
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    sink.Finish();

    EXPECT_EQ(sink.Held(), 0u);
    ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(reports);
    EXPECT_THAT(reports[0], HasSubstr("full.db: the disk is full; the oldest frames are deleted"));
    const std::vector<std::int64_t> ids = StoredNumbers(path);
    ASSERT_FALSE(ids.empty());
    // The newest frames, every one of them, and none of the forwarded ones left.
    EXPECT_EQ(ids.back(), sent);
    EXPECT_EQ(ids.back() - ids.front() + 1, static_cast<std::int64_t>(ids.size()));
    EXPECT_GT(ids.front(), forwarded);
    EXPECT_GT(sink.DeletedUnforwarded(), 0u);
    EXPECT_THAT(
        reports[1],
        HasSubstr(std::to_string(ids.front() - 1) + " frame(s) deleted to make room, " +
                  std::to_string(sink.DeletedUnforwarded()) + " of them not yet forwarded"));
}

TEST_F(StoreTest, SinkOnAFullDiskReachedByLargeCommitsStillMakesRoom) {
    // Large commits fill the log with new pages, past the end of a small file: a
    // checkpoint that had to grow the file on the full disk could never empty the log.
    const std::string path = PathOf("large.db");
    const auto file = Take(path);
    ASSERT_NE(file, nullptr);
    std::int64_t sent = 0;
    {
        // Frames already in the file: the last connection's close moves the log there.
        vhfhost::StoreSink before(*file, [](const std::string&) {});
        ASSERT_TRUE(before.Open());
        auto first = Batch(sent, 400);
        before.Consume(first);
        ASSERT_EQ(first.back().storeId, sent);
    }
    std::vector<std::string> reports;
    vhfhost::StoreSink sink(*file, [&](const std::string& r) { reports.push_back(r); });
    ASSERT_TRUE(sink.Open());

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = std::filesystem::file_size(path) + 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 40; ++i) {
        auto b = Batch(sent, 200);
        sink.Consume(b);
        sink.Retry();
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

    EXPECT_EQ(sink.Held(), 0u) << ::testing::PrintToString(reports);
    ASSERT_FALSE(reports.empty());
    EXPECT_THAT(reports[0], HasSubstr("large.db: the disk is full"));
    const std::vector<std::int64_t> ids = StoredNumbers(path);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), sent);
}

// Writes to `path` until the disk is full.
void FillDisk(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
}

// The figures a run on a small disk reports back, one "name value" a line, and what the
// sink said, each line as "report ...".
std::map<std::string, std::int64_t> Figures(const std::string& text,
                                            std::vector<std::string>& reports) {
    std::map<std::string, std::int64_t> figures;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("report ")) {
            reports.push_back(line.substr(7));
        } else if (const auto space = line.find(' '); space != std::string::npos) {
            figures[line.substr(0, space)] = std::stoll(line.substr(space + 1));
        }
    }
    return figures;
}

TEST_F(StoreTest, SinkOnASmallDiskWritesABacklogLargerThanItsRoomAndKeepsWhatFits) {
    // A real 256 KiB file system, where the log and its index take room from the file as
    // they do at a site. First the disk is full before the store is opened: what arrives
    // is held. Then room for a fraction of it appears: one retry writes the whole backlog,
    // the oldest of it going for the newest. Then the disk is the store's alone, and far
    // more than it holds passes through it.
    const std::string disk = PathOf("disk");
    ASSERT_TRUE(fs::create_directory(disk));
    constexpr std::size_t kDisk = 256 * 1024;
    constexpr std::size_t kFrame = 200;
    const auto text = vztest::OnSmallDisk(disk, kDisk, [&] {
        std::ostringstream out;
        const std::string path = disk + "/small.db";
        const std::string filler = disk + "/filler";
        FillDisk(filler);
        std::string error;
        const auto file = vhfhost::StoreFile::Take(path, error);
        if (!file) {
            return "report " + error + "\n";
        }
        vhfhost::StoreSink sink(*file,
                                [&](const std::string& r) { out << "report " << r << "\n"; });
        std::int64_t sent = 0;
        for (int i = 0; i < 40; ++i) {
            auto b = Batch(sent, 20, kFrame);
            sink.Consume(b);
            sink.Retry();
        }
        out << "held_while_full " << sink.Held() << "\n";
        fs::resize_file(filler, fs::file_size(filler) - kDisk / 2);
        sink.Retry();
        out << "backlog_sent " << sent << "\nbacklog_held " << sink.Held() << "\nbacklog_last "
            << sink.LastId() << "\n";

        fs::remove(filler);
        for (int i = 0; i < 200; ++i) {
            auto b = Batch(sent, 20, kFrame);
            sink.Consume(b);
        }
        sink.Finish();
        out << "sent " << sent << "\nheld " << sink.Held() << "\ndropped " << sink.Dropped()
            << "\n";
        auto store = Store::Open(path, Store::Mode::ReadOnly, error);
        if (!store) {
            return out.str() + "report " + error + "\n";
        }
        out << "first " << store->FirstId() << "\nlast " << store->LastId() << "\nframes "
            << QueryAll(*store).size() << "\n";
        // One commit larger than the log can grow to on the full disk.
        auto large = Batch(sent, 300, kFrame);
        sink.Consume(large);
        out << "large_last " << sink.LastId() << "\nlarge_sent " << sent << "\nlarge_frames "
            << QueryAll(*store).size() << "\n";
        return out.str();
    });
    if (!text) {
        GTEST_SKIP() << "no user and mount namespace for a small file system here (a process "
                        "with threads, as under the thread sanitizer, cannot enter one)";
    }
    std::vector<std::string> reports;
    std::map<std::string, std::int64_t> f = Figures(*text, reports);
    SCOPED_TRACE(*text);
    EXPECT_EQ(f["held_while_full"], 800);
    ASSERT_FALSE(reports.empty());
    EXPECT_THAT(reports[0], HasSubstr("frames are held in memory"));
    // The backlog, four times the room made for it, all written at once.
    EXPECT_EQ(f["backlog_held"], 0);
    EXPECT_EQ(f["backlog_last"], f["backlog_sent"]);
    // Every frame that came went in, and the newest of them are all there.
    EXPECT_EQ(f["held"], 0);
    EXPECT_EQ(f["dropped"], 0);
    EXPECT_EQ(f["last"], f["sent"]);
    EXPECT_EQ(f["frames"], f["last"] - f["first"] + 1);
    // What the store keeps fills the disk, less what the log and its index take: making
    // room deletes what new frames need, not most of the store.
    EXPECT_GE(f["frames"] * static_cast<std::int64_t>(kFrame),
              static_cast<std::int64_t>(kDisk / 3));
    // A commit that does not fit in the log goes in smaller ones: what is deleted for it
    // is at most about twice its size, not the whole store.
    EXPECT_EQ(f["large_last"], f["large_sent"]);
    EXPECT_GE(f["large_frames"], f["frames"] + 300 - 2 * 300);
}

TEST_F(StoreTest, SinkOnAFullSmallDiskSaysSoWhenNothingIsLeftToDeleteAndHoldsTheFrame) {
    // A store of one frame on a full disk, and a frame larger than the room its file has
    // left: nothing can go for it (the newest frame stays), so it is held and the status
    // says why; once the disk has room, it is written.
    const std::string disk = PathOf("disk");
    ASSERT_TRUE(fs::create_directory(disk));
    const auto text = vztest::OnSmallDisk(disk, 256 * 1024, [&] {
        std::ostringstream out;
        const std::string filler = disk + "/filler";
        std::string error;
        const auto file = vhfhost::StoreFile::Take(disk + "/small.db", error);
        if (!file) {
            return "report " + error + "\n";
        }
        vhfhost::StoreSink sink(*file,
                                [&](const std::string& r) { out << "report " << r << "\n"; });
        std::int64_t sent = 0;
        auto first = Batch(sent, 1);
        sink.Consume(first);
        FillDisk(filler);
        auto large = Batch(sent, 1, 64 * 1024);
        sink.Consume(large);
        out << "held " << sink.Held() << "\nproblem_says_so "
            << (sink.Stats().problem.find("no frame left to delete") != std::string::npos) << "\n";
        fs::remove(filler);
        sink.Retry();
        out << "held_after " << sink.Held() << "\nlast " << sink.LastId() << "\n";
        return out.str();
    });
    if (!text) {
        GTEST_SKIP() << "no user and mount namespace for a small file system here (a process "
                        "with threads, as under the thread sanitizer, cannot enter one)";
    }
    std::vector<std::string> reports;
    std::map<std::string, std::int64_t> f = Figures(*text, reports);
    SCOPED_TRACE(*text);
    EXPECT_EQ(f["held"], 1);
    EXPECT_EQ(f["problem_says_so"], 1);
    ASSERT_FALSE(reports.empty());
    EXPECT_THAT(reports[0], HasSubstr("small.db: the disk is full and the store has no frame left "
                                      "to delete for room; frames are held in memory"));
    EXPECT_EQ(f["held_after"], 0);
    EXPECT_EQ(f["last"], 2);
}

TEST_F(StoreTest, SinkCheckpointsOffItsCommitsKeepsTheLogBoundedAndAStopEmptiesIt) {
    const std::string path = PathOf("log.db");
    const auto file = Take(path);
    ASSERT_NE(file, nullptr);
    std::int64_t sent = 0;
    {
        vhfhost::StoreSink sink(*file, [](const std::string&) {});
        ASSERT_TRUE(sink.Open());
        // Each round takes the log past its size (4 MiB) in one large commit. Once the
        // checkpoint that follows is done, the next commit (a small one first, as most
        // are) takes the log again from its start: three rounds leave it at about one
        // round's size, not three.
        for (int round = 0; round < 3; ++round) {
            const std::uint64_t before = sink.Checkpoints();
            auto small = Batch(sent, 1);
            sink.Consume(small);
            auto b = Batch(sent, 8000);
            sink.Consume(b);
            ASSERT_EQ(b.back().storeId, sent);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (sink.Checkpoints() == before && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_GT(sink.Checkpoints(), before) << "round " << round;
        }
        EXPECT_LT(fs::file_size(path + "-wal"), 8u << 20);
    }
    // The last connection's close moves the rest of the log into the file.
    EXPECT_FALSE(fs::exists(path + "-wal"));
    const std::vector<std::int64_t> ids = StoredNumbers(path);
    ASSERT_EQ(static_cast<std::int64_t>(ids.size()), sent);
    EXPECT_EQ(ids.back(), sent);
}

TEST_F(StoreTest, RetentionDeletesForwardedFramesByAgeAndSizeAndWaitingOnesOnlyAtTheSize) {
    using std::chrono::hours;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    struct Case {
        const char* what;
        vhfhost::Retention retention;
        std::int64_t forwarded;
        // ids 1..400; 1..300 received 2 days ago, the rest now
        std::int64_t firstKept;
        bool reported;
    };
    const Case cases[] = {
        {"old and forwarded", {hours(24), std::nullopt}, 250, 251, false},
        {"old but waiting", {hours(24), std::nullopt}, 0, 1, false},
        {"no broker: all count as forwarded", {hours(24), std::nullopt}, -1, 301, false},
        {"over the size, forwarded go", {std::nullopt, 128 * 1024}, 400, 0, false},
        {"over the size, waiting go too", {std::nullopt, 128 * 1024}, 50, 0, true},
    };
    for (const Case& c : cases) {
        const std::string path = PathOf(std::string(c.what) + ".db");
        {
            auto store = OpenStore(fs::path(path).filename().string());
            std::vector<FrameRecord> frames;
            for (int i = 1; i <= 400; ++i) {
                FrameRecord r = Record(i <= 300 ? now - 48 * 3600 * 1000 : now, 1, "1", "raw");
                r.frame.bytes.assign(512, 0);
                frames.push_back(std::move(r));
            }
            std::string error;
            ASSERT_TRUE(store->Insert(frames, error)) << error;
        }
        const auto file = Take(path);
        std::vector<std::string> reports;
        vhfhost::StoreSink sink(*file, [&](const std::string& r) { reports.push_back(r); },
                                {.maxHeld = 100, .window = {}, .retention = c.retention});
        if (c.forwarded >= 0) {
            sink.ForwardedUpTo([&c] { return c.forwarded; });
        }
        std::vector<FrameRecord> one{Record(now, 1, "1", "raw")};
        sink.Consume(one);  // a commit looks at retention
        sink.Finish();
        std::string error;
        auto store = Store::Open(path, Store::Mode::ReadOnly, error);
        ASSERT_NE(store, nullptr) << error;
        const std::int64_t first = store->FirstId();
        if (c.firstKept > 0) {
            EXPECT_EQ(first, c.firstKept) << c.what;
        } else {
            EXPECT_LE(store->UsedBytes(), *c.retention.maxSize) << c.what;
            EXPECT_GT(first, c.reported ? c.forwarded : 1) << c.what;
        }
        EXPECT_EQ(store->LastId(), 401) << c.what;
        EXPECT_EQ(sink.DeletedUnforwarded() > 0, c.reported) << c.what;
        EXPECT_EQ(reports.size(), c.reported ? 2u : 0u)
            << c.what << ": " << ::testing::PrintToString(reports);
    }
}

// Deleting every old frame keeps the newest: were the table left empty, the next frame
// would get id 1 again and a broker's position past it would take it for sent.
TEST_F(StoreTest, DeletingTheOldestNeverStartsTheIdsOver) {
    auto store = OpenStore();
    std::vector<FrameRecord> frames;
    for (int i = 0; i < 5; ++i) {
        frames.push_back(Record(1798185600000 + i, 1, "1", "raw"));
    }
    std::string error;
    ASSERT_TRUE(store->Insert(frames, error)) << error;
    for (const std::optional<std::int64_t> before :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(1798185700000)}) {
        const std::int64_t last = store->LastId();
        EXPECT_EQ(store->DeleteOldest(last, before, 100, error), last - store->FirstId()) << error;
        EXPECT_EQ(store->FirstId(), last);
        std::vector<FrameRecord> next{Record(1798185600009, 1, "1", "raw")};
        ASSERT_TRUE(store->Insert(next, error)) << error;
        EXPECT_EQ(next[0].storeId, last + 1);
    }
}

// A file that cannot be written: read-only to its owner, or immutable for root.
bool MakeReadOnly(const std::string& path, bool readOnly) {
    if (geteuid() != 0) {
        return chmod(path.c_str(), readOnly ? 0444 : 0644) == 0;
    }
    const int fd = open(path.c_str(), O_RDONLY);
    int flags = 0;
    bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = readOnly ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

TEST_F(StoreTest, SinkHoldsFramesWhileTheFileIsReadOnlyUpToItsBoundAndWritesThemOnceItIsNot) {
    const std::string path = PathOf("frames.db");
    OpenStore();
    if (!MakeReadOnly(path, true)) {
        GTEST_SKIP() << "cannot make a file read-only here";
    }
    const auto file = Take(path);
    ASSERT_NE(file, nullptr);
    std::vector<std::string> reports;
    vhfhost::StoreSink sink(*file, [&](const std::string& r) { reports.push_back(r); },
                            {.maxHeld = 25, .window = {}, .retention = {}});
    sink.Open();
    std::int64_t sent = 0;
    for (int i = 0; i < 4; ++i) {
        auto b = Batch(sent, 10);
        sink.Consume(b);
    }
    const bool madeWritable = MakeReadOnly(path, false);
    ASSERT_TRUE(madeWritable);
    EXPECT_EQ(sink.Held(), 25u);
    EXPECT_EQ(sink.Dropped(), 15u);
    ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(reports);
    EXPECT_THAT(reports[0], HasSubstr(path + ": "));
    EXPECT_THAT(reports[0], HasSubstr("readonly"));
    EXPECT_THAT(reports[1], HasSubstr("the oldest are dropped"));

    // Retried at most once a second, each time on a fresh connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sink.Held() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sink.Consume({});
    }
    EXPECT_EQ(sink.Held(), 0u);
    EXPECT_THAT(reports.back(), HasSubstr("25 held frame(s) stored; 15 frame(s) were dropped"));
    const std::vector<std::int64_t> numbers = StoredNumbers(path);
    ASSERT_EQ(numbers.size(), 25u);
    EXPECT_EQ(numbers.front(), 16);  // the newest were held
    EXPECT_EQ(numbers.back(), 40);
}

TEST_F(StoreTest, AStoreIsAPlainFileHeldByOneProgram) {
    fs::create_directory(PathOf("adir"));
    struct Case {
        std::string path;
        std::string says;
    };
    const Case cases[] = {
        {"/dev/null", "/dev/null: no place for a store: /dev/null is not a regular file"},
        {PathOf("adir"), "adir: no place for a store: " + PathOf("adir") + " is a folder"},
        {PathOf("missing/frames.db"), "the folder " + PathOf("missing") + " does not exist"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(vhfhost::StoreFile::Take(c.path, error), nullptr) << c.path;
        EXPECT_THAT(error, HasSubstr(c.says));
    }
    EXPECT_FALSE(fs::exists("/dev/null-journal") && fs::is_regular_file("/dev/null-journal"));

    const auto held = Take(PathOf("frames.db"));
    ASSERT_NE(held, nullptr);
    std::string error;
    EXPECT_EQ(vhfhost::StoreFile::Take(PathOf("frames.db"), error), nullptr);
    EXPECT_THAT(error, HasSubstr("frames.db: the store is in use by another running vhfhost"));
}

TEST_F(StoreTest, AStoreOfANewerSchemaIsReadButNotWritten) {
    {
        auto store = OpenStore();
        std::vector<FrameRecord> frames = MixedFrames();
        std::string error;
        ASSERT_TRUE(store->Insert(frames, error)) << error;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(PathOf("frames.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(version, 0), vhfhost::StoreSchemaVersion());
    sqlite3_finalize(version);
    const std::string newer = std::to_string(vhfhost::StoreSchemaVersion() + 1);
    sqlite3_exec(db, ("PRAGMA user_version=" + newer).c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);

    std::string error;
    EXPECT_EQ(Store::Open(PathOf("frames.db"), Store::Mode::ReadWrite, error), nullptr);
    EXPECT_THAT(error, HasSubstr("schema version " + newer + ", made by a newer vhfhost"));
    auto reader = Store::Open(PathOf("frames.db"), Store::Mode::ReadOnly, error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_EQ(QueryAll(*reader).size(), MixedFrames().size());
}

// A store as the first release wrote it (no name columns, a record's time in epoch
// seconds): read as it is, and upgraded in place when opened for writing, its rows kept.
TEST_F(StoreTest, AVersionOneStoreIsReadAndUpgradedWithItsFramesKept) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(PathOf("old.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE frames(id INTEGER PRIMARY KEY, received_ms INTEGER NOT "
                           "NULL, channel INTEGER NOT NULL, protocol TEXT NOT NULL, station TEXT "
                           "NOT NULL, kind TEXT NOT NULL, function INTEGER, frame_time INTEGER, "
                           "sequence INTEGER, items TEXT NOT NULL, bytes BLOB NOT NULL);"
                           "CREATE TABLE forward(target TEXT PRIMARY KEY, last_id INTEGER NOT "
                           "NULL);"
                           "INSERT INTO frames VALUES(1, 1798185600000, 3, 'BIN', '2', "
                           "'hourly-history', 60, NULL, 7, "
                           "'[{\"id\":\"0\",\"time\":1247785200,\"values\":[123.456]}]', x'7E');"
                           "PRAGMA application_id=1448759873; PRAGMA user_version=1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const std::string expected =
        R"({"channel":3,"protocol":"BIN","station":"2","kind":"hourly-history","function":60,)"
        R"("sequence":7,"received":"2026-12-25T08:00:00.000Z","items":[{"id":"0",)"
        R"("time":"2009-07-17T07:00:00+08:00","values":[123.456]}],"hex":"7E"})";
    vztest::ScopedTimeZone zone("CST-8");
    vhfhost::ForgetZoneOffsets();
    std::string error;
    {
        auto reader = Store::Open(PathOf("old.db"), Store::Mode::ReadOnly, error);
        ASSERT_NE(reader, nullptr) << error;
        const std::vector<FrameRecord> rows = QueryAll(*reader);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(Json(rows[0]), expected);
    }
    auto store = Store::Open(PathOf("old.db"), Store::Mode::ReadWrite, error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<FrameRecord> named = {Record(1798185600001, 1, "1", "self-report")};
    named[0].labelled = true;
    named[0].labels.channelName = "north-1";
    named[0].labels.stationName = "weir";
    ASSERT_TRUE(store->Insert(named, error)) << error;
    const std::vector<FrameRecord> rows = QueryAll(*store);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Json(rows[0]), expected);
    EXPECT_EQ(rows[1].labels.channelName, "north-1");
    EXPECT_EQ(rows[1].labels.stationName, "weir");
    // Its station's frames, old and new, by the span table that replaced the old indexes;
    // the file keeps the page size it was made with.
    std::vector<FrameRecord> later = {Record(1798185600002, 3, "2", "self-report")};
    ASSERT_TRUE(store->Insert(later, error)) << error;
    vhfhost::StoreFilter station2;
    station2.station = "2";
    const std::vector<FrameRecord> ofStation = QueryAll(*store, station2);
    ASSERT_EQ(ofStation.size(), 2u);
    EXPECT_EQ(Json(ofStation[0]), expected);
    EXPECT_EQ(ofStation[1].storeId, later[0].storeId);
    const std::string old = PathOf("old.db");
    EXPECT_EQ(vztest::StoreInt(old, "SELECT count(*) FROM frame_spans"), 1);
    EXPECT_EQ(vztest::StoreInt(old,
                               "SELECT count(*) FROM sqlite_schema WHERE type = 'index' "
                               "AND tbl_name = 'frames'"),
              0);
    EXPECT_EQ(vztest::StoreInt(old, "PRAGMA page_size"), 4096);
    vhfhost::ForgetZoneOffsets();
}

TEST_F(StoreTest, SinkWaitingOutItsCommitWindowEndsWhenTheProgramStops) {
    const auto file = Take(PathOf("frames.db"));
    ASSERT_NE(file, nullptr);
    vhfhost::StoreSink sink(*file, [](const std::string&) {},
                            {.maxHeld = 100, .window = std::chrono::hours(1), .retention = {}});
    ASSERT_TRUE(sink.Open());
    std::int64_t sent = 0;
    auto b = Batch(sent, 3);
    std::thread writer([&] { sink.Consume(b); });
    sink.StopBy(std::chrono::steady_clock::now());
    writer.join();  // returns without the hour
    EXPECT_EQ(b.back().storeId, 3);
}

TEST_F(StoreTest, BrokerPositionIsKeptPerTarget) {
    auto store = OpenStore();
    EXPECT_EQ(store->ForwardPosition("mqtt://a:1883 p", 7), 7);  // first seen
    std::string error;
    ASSERT_TRUE(store->SetForwardPosition("mqtt://a:1883 p", 42, error)) << error;
    EXPECT_EQ(store->ForwardPosition("mqtt://b:1883 p", 0), 0);
    store = OpenStore();
    EXPECT_EQ(store->ForwardPosition("mqtt://a:1883 p", 7), 42);
    EXPECT_EQ(store->ForwardPosition("mqtt://b:1883 p", 9), 0);
}

TEST(BrokerUrl, ParsesHostAndPortOrSaysWhyNot) {
    struct Case {
        const char* url;
        const char* host;  // null: does not parse
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1:1884", "127.0.0.1", 1884, false},
        {"mqtt://broker.example", "broker.example", 1883, false},
        {"mqtts://broker.example/", "broker.example", 8883, true},
        {"mqtt://[::1]:1885", "::1", 1885, false},
        {"http://broker:1883", nullptr, 0, false},
        {"mqtt://", nullptr, 0, false},
        {"mqtt://host:", nullptr, 0, false},
        {"mqtt://host:0", nullptr, 0, false},
        {"mqtt://host:65536", nullptr, 0, false},
        {"mqtt://host:12ab", nullptr, 0, false},
        {"mqtt://[::1", nullptr, 0, false},
        {"broker:1883", nullptr, 0, false},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto url = vhfhost::ParseMqttUrl(c.url, error);
        if (c.host == nullptr) {
            EXPECT_FALSE(url) << c.url;
            EXPECT_THAT(error, HasSubstr(std::string("\"") + c.url + "\" is not a broker url"));
            continue;
        }
        ASSERT_TRUE(url) << c.url << ": " << error;
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->tls, c.tls);
    }
    // A password in the url is refused and never repeated.
    for (const char* url : {"mqtt://north:s3cret@host:1883", "mqtts://s3cret@host"}) {
        std::string error;
        EXPECT_FALSE(vhfhost::ParseMqttUrl(url, error));
        EXPECT_THAT(error, HasSubstr("***@host"));
        EXPECT_THAT(error, ::testing::Not(HasSubstr("s3cret")));
    }
}

TEST(BrokerTopic, EveryLevelIsOneLevelWithoutWildcards) {
    FrameRecord r = Record(0, 3, "60/+#\x01", "text");
    r.storeId = 17;
    EXPECT_EQ(vhfhost::FrameTopic("vazara/host", r.frame), "vazara/host/3/60____/text");
    r.frame.station.clear();
    EXPECT_EQ(vhfhost::FrameTopic("p", r.frame), "p/3/_/text");
    EXPECT_EQ(vhfhost::FramePayload(r).substr(0, 24), "{\"id\":17,\"channel\":3,\"pr");
}

}  // namespace
