#pragma once
// The durable store of decoded frames: one SQLite file in WAL mode. One frame a row of
// `frames` (its items as a JSON array in the row), indexed by station and receive time;
// `forward` keeps how far each broker target has acknowledged.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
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
    std::optional<std::int64_t> sinceMs;  // received at or after (UTC ms)
    std::optional<std::int64_t> untilMs;  // received before (UTC ms)
    std::optional<std::int64_t> limit;    // the newest this many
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

    // Frames per station and kind with an id above `afterId`.
    std::vector<std::tuple<std::string, std::string, long>> CountByStationKind(
        std::int64_t afterId);

    const std::string& Path() const { return m_path; }

private:
    Store(sqlite3* db, std::string path);
    bool Exec(const char* sql, std::string& error);
    std::string Error(const char* what, int osError = 0) const;
    sqlite3_stmt* Prepare(const char* sql);
    const char* Columns() const;  // what a read selects, by the file's schema version

    sqlite3* m_db;
    std::string m_path;
    sqlite3_stmt* m_insert = nullptr;
    std::string m_items;  // reused while writing a frame's items
    int m_version = 0;    // the file's schema version
};

// The items of a frame as the store keeps them, the JSON array of its line with epoch
// seconds for a record's time (AppendItemsArray), back: the items and, into `labels` where given, their points.
bool ParseItemsJson(std::string_view text, std::vector<hostproto::DecodedItem>& items,
                    FrameLabels* labels = nullptr);

}  // namespace vhfhost
