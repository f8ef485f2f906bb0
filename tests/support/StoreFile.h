#pragma once
// Reads a store file the way any SQLite user would, to check what a run left in it.

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace vztest {

// The first column of the first row of `sql` as an integer; -1 when it cannot be read.
inline std::int64_t StoreInt(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    std::int64_t value = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            value = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
}

inline std::int64_t StoredFrames(const std::string& path) {
    return StoreInt(path, "SELECT count(*) FROM frames");
}
// How far the (one) broker target has acknowledged.
inline std::int64_t Acknowledged(const std::string& path) {
    return StoreInt(path, "SELECT coalesce(max(last_id), 0) FROM forward");
}

}  // namespace vztest
