/*
 * Owns one sqlite3_stmt: the caller tests it after construction, binds its values, steps it
 * through get() and reads the columns of the current row.
 */
#pragma once
// A prepared SQLite statement that lives as long as one call: finalised on every path.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vhfhost {

class Statement {
public:
    // A failed prepare leaves m_stmt null, which operator bool shows; the reason stays with the
    // connection.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    Statement(sqlite3* db, const std::string& sql) : Statement(db, sql.c_str()) {}
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return m_stmt; }
    explicit operator bool() const { return m_stmt != nullptr; }

    // Indexes count from 1 here, from 0 in ColumnText. SQLite copies the text, so a temporary will
    // do.
    void Text(int index, const std::string& text) const {
        sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    void Int(int index, std::int64_t value) const { sqlite3_bind_int64(m_stmt, index, value); }
    // NULL reads as an empty string. The length is asked after the text, so it counts the
    // converted UTF-8 bytes.
    std::string ColumnText(int column) const {
        const auto* text = sqlite3_column_text(m_stmt, column);
        return text != nullptr
                   ? std::string(reinterpret_cast<const char*>(text),
                                 static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)))
                   : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace vhfhost
