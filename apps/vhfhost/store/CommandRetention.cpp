// How long the commands tables keep what is done: as long as the frames of its time, so
// that they do not grow for ever beside frames that are bounded by `keep`, `max_size` or
// a full disk.

#include <algorithm>
#include <chrono>

#include "apps/vhfhost/store/Commands.h"
#include "apps/vhfhost/store/Statement.h"

namespace vhfhost {
namespace {

constexpr auto kTidyEvery = std::chrono::minutes(1);

}  // namespace

void CommandStore::SetKeep(std::optional<std::chrono::seconds> keep) {
    std::scoped_lock lock(m_mutex);
    m_keep = keep;
    // A zero time point is already past, so the next command kept tidies at once under the new
    // limit.
    m_nextTidy = {};
}

std::int64_t CommandStore::Tidy(std::string& error) {
    std::scoped_lock lock(m_mutex);
    return TidyLocked(error);
}

// Called with m_mutex held, by Keep.
void CommandStore::TidyNowAndThen() {
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextTidy) {
        return;
    }
    // Set before the attempt, so a failing tidy is also tried only once a minute.
    m_nextTidy = now + kTidyEvery;
    std::string error;
    if (TidyLocked(error) < 0) {
        m_error = error;
    }
}

// Needs m_mutex held. Returns the number of commands deleted, 0 when there is no limit to go by,
// or -1 with `error` set.
std::int64_t CommandStore::TidyLocked(std::string& error) {
    std::optional<std::int64_t> before;
    if (const Statement oldest(m_db, "SELECT received_ms FROM frames ORDER BY id LIMIT 1");
        oldest && sqlite3_step(oldest.get()) == SQLITE_ROW) {
        before = sqlite3_column_int64(oldest.get(), 0);
    }
    if (m_keep) {
        const std::int64_t keptFrom =
            std::chrono::duration_cast<std::chrono::milliseconds>(
                (std::chrono::system_clock::now() - *m_keep).time_since_epoch())
                .count();
        // The later limit wins: with the oldest frame at 1,000 ms and `keep` reaching back to
        // 1,600 ms, finished commands queued before 1,600 ms go.
        before = std::max(before.value_or(keptFrom), keptFrom);
    }
    if (!before) {
        return 0;
    }
    // Commands not yet finished stay, however old they are.
    const std::string which =
        std::string(" FROM commands WHERE state IN ") + kFinishedStates + " AND queued_ms < ?1";
    // Events go first, as their ids are looked up in the commands about to be deleted.
    const std::string events = "DELETE FROM command_events WHERE id IN (SELECT id" + which + ")";
    const std::string commands = "DELETE" + which;
    // One transaction, so that a failure cannot leave commands stripped of their events.
    if (!Exec("BEGIN IMMEDIATE", error)) {
        return -1;
    }
    std::int64_t deleted = -1;
    for (const std::string* sql : {&events, &commands}) {
        const Statement stmt(m_db, *sql);
        if (stmt) {
            stmt.Int(1, *before);
        }
        if (!stmt || sqlite3_step(stmt.get()) != SQLITE_DONE) {
            error = m_path + ": cannot tidy the commands: " + sqlite3_errmsg(m_db);
            std::string ignored;
            Exec("ROLLBACK", ignored);
            return -1;
        }
        // The second pass overwrites the first, so the result counts commands, not events.
        deleted = sqlite3_changes64(m_db);
    }
    return Exec("COMMIT", error) ? deleted : -1;
}

}  // namespace vhfhost
