/*
 * Keeps commands and what happened to them in two tables of the store's SQLite file. Open checks
 * that the file belongs to the store before handing out a connection. Keep adds a command as
 * queued, Event appends to its history and moves its state along, and Waiting returns those not
 * finished. One mutex guards the connection and the last error, which writers leave behind for
 * TakeError to collect.
 */
#include "apps/vhfhost/store/Commands.h"

#include <chrono>

#include "apps/vhfhost/store/KeptSize.h"
#include "apps/vhfhost/store/Statement.h"
#include "apps/vhfhost/store/Store.h"

namespace vhfhost {
namespace {

// The store's mark on its file ("VZRA").
constexpr int kStoreApplicationId = 0x565A5241;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Finds the event by comparing the stored text with the name of each one; text that matches none
// reads as Dropped.
CommandEvent EventNamed(const std::string& name) {
    for (CommandEvent e : {CommandEvent::Queued, CommandEvent::Wakeup, CommandEvent::Written,
                           CommandEvent::Failed, CommandEvent::HandedBack, CommandEvent::Expired,
                           CommandEvent::Dropped, CommandEvent::Refused}) {
        if (name == CommandEventName(e)) {
            return e;
        }
    }
    return CommandEvent::Dropped;
}

// Reads columns by position, so the indexes must follow the order of kCommandColumns. State and
// queued_ms, at 8 and 9, are left to Query.
KeptCommand ReadCommand(const Statement& s) {
    KeptCommand c;
    c.id = s.ColumnText(0);
    c.rtu = sqlite3_column_int(s.get(), 1);
    c.channel = sqlite3_column_int(s.get(), 2);
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(s.get(), 3));
    // An empty blob comes back as a null pointer with length 0, which gives empty bytes.
    c.bytes.assign(blob, blob + sqlite3_column_bytes(s.get(), 3));
    c.text = s.ColumnText(4);
    c.due = static_cast<std::time_t>(sqlite3_column_int64(s.get(), 5));
    c.expires = static_cast<std::time_t>(sqlite3_column_int64(s.get(), 6));
    c.source = s.ColumnText(7);
    return c;
}

// Shared by the insert and both selects: a change of order here must be matched in Keep's
// bindings, in ReadCommand and in Query.
constexpr const char* kCommandColumns =
    "id, rtu, channel, bytes, text, due, expires, source, state, queued_ms";

}  // namespace

CommandStore::CommandStore(sqlite3* db, std::string path) : m_db(db), m_path(std::move(path)) {}

CommandStore::~CommandStore() {
    sqlite3_close(m_db);
}

std::unique_ptr<CommandStore> CommandStore::Open(const std::string& path, Mode mode,
                                                 std::string& error) {
    sqlite3* db = nullptr;
    const int flags =
        mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // With NOMUTEX SQLite does not serialise use of the connection, so every public method has to
    // take m_mutex.
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, KeptSizeVfs());
    // Takes ownership before the result is checked, because SQLite usually hands back a handle
    // even when opening fails, and it must still be closed.
    std::unique_ptr<CommandStore> store(new CommandStore(db, path));
    if (rc != SQLITE_OK) {
        error = path + ": cannot open the store's commands: " + sqlite3_errmsg(db);
        return nullptr;
    }
    // A statement that meets another connection's lock retries for up to 5 seconds before it fails
    // as busy.
    sqlite3_busy_timeout(db, 5000);
    // Only a file the store has made its own (its application id) gets the tables.
    const Statement id(db, "PRAGMA application_id");
    if (!id || sqlite3_step(id.get()) != SQLITE_ROW ||
        sqlite3_column_int(id.get(), 0) != kStoreApplicationId) {
        error = path + ": not a store of this program";
        return nullptr;
    }
    // The tables are the store's (its schema version 3 makes them): a file from before
    // holds no commands.
    const Statement tables(db,
                           "SELECT 1 FROM sqlite_master WHERE type='table' AND name='commands'");
    // A read-only open goes on without the tables, and Query then finds nothing; a read-write open
    // is refused.
    store->m_hasTables = tables && sqlite3_step(tables.get()) == SQLITE_ROW;
    if (mode == Mode::ReadWrite && !store->m_hasTables) {
        error = path + ": the store has no commands tables (open it as the program's store first)";
        return nullptr;
    }
    // Its commits checkpoint the log, and cut it back, as the store's connections do, not
    // at SQLite's default of a thousand pages.
    if (mode == Mode::ReadWrite && !BoundStoreLog(db, path, error)) {
        return nullptr;
    }
    return store;
}

bool CommandStore::Exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // SQLite may have no message to give, for instance when memory runs out; the connection's
        // own text is used then.
        error = m_path + ": " + (message != nullptr ? message : sqlite3_errmsg(m_db));
        sqlite3_free(message);
        return false;
    }
    return true;
}

// A lookup that fails also answers false, the same as an id that is not there.
bool CommandStore::Known(const std::string& id) {
    std::scoped_lock lock(m_mutex);
    const Statement s(m_db, "SELECT 1 FROM commands WHERE id = ?");
    if (!s) {
        return false;
    }
    s.Text(1, id);
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

// Returns true only once the row is inserted; on failure the reason waits in m_error.
bool CommandStore::Keep(const KeptCommand& c) {
    std::scoped_lock lock(m_mutex);
    const Statement s(m_db, std::string("INSERT INTO commands(") + kCommandColumns +
                                ") VALUES (?,?,?,?,?,?,?,?,'queued',?)");
    if (!s) {
        m_error = m_path + ": " + sqlite3_errmsg(m_db);
        return false;
    }
    s.Text(1, c.id);
    s.Int(2, c.rtu);
    s.Int(3, c.channel);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on the
    // caller's buffer.
    sqlite3_bind_blob(s.get(), 4, c.bytes.data(), static_cast<int>(c.bytes.size()),
                      SQLITE_TRANSIENT);
    s.Text(5, c.text);
    s.Int(6, c.due);
    s.Int(7, c.expires);
    s.Text(8, c.source);
    s.Int(9, NowMs());
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        m_error = m_path + ": " + sqlite3_errmsg(m_db);
        return false;
    }
    // A failed tidy only leaves its error behind; the command is already in, so the answer stays
    // true.
    TidyNowAndThen();
    return true;
}

// Adds the event and sets the command's state to the event's name in one transaction, so the
// history and the state cannot disagree after a failure halfway.
void CommandStore::Event(const CommandOutcome& o) {
    std::scoped_lock lock(m_mutex);
    std::string error;
    if (!Exec("BEGIN IMMEDIATE", error)) {
        m_error = error;
        return;
    }
    const Statement add(m_db,
                        "INSERT INTO command_events(id, event, detail, at, channel) VALUES "
                        "(?,?,?,?,?)");
    const Statement state(m_db, "UPDATE commands SET state = ? WHERE id = ?");
    bool ok = add && state;
    if (ok) {
        add.Text(1, o.id);
        add.Text(2, CommandEventName(o.event));
        add.Text(3, o.detail);
        add.Int(4, o.at);
        add.Int(5, o.channel);
        state.Text(1, CommandEventName(o.event));
        state.Text(2, o.id);
        ok = sqlite3_step(add.get()) == SQLITE_DONE && sqlite3_step(state.get()) == SQLITE_DONE;
    }
    if (!ok) {
        // Read before the ROLLBACK below, which would replace the connection's message.
        m_error = m_path + ": " + sqlite3_errmsg(m_db);
    }
    if (!Exec(ok ? "COMMIT" : "ROLLBACK", error)) {
        m_error = error;
    }
}

// Oldest first; rowid settles the order of commands queued in the same millisecond.
std::vector<KeptCommand> CommandStore::Waiting() {
    std::scoped_lock lock(m_mutex);
    std::vector<KeptCommand> waiting;
    const Statement s(m_db, std::string("SELECT ") + kCommandColumns +
                                " FROM commands WHERE state NOT IN " + kFinishedStates +
                                " ORDER BY queued_ms, rowid");
    while (s && sqlite3_step(s.get()) == SQLITE_ROW) {
        waiting.push_back(ReadCommand(s));
    }
    return waiting;
}

// Appends to `out` without clearing it. A file without the tables counts as success with nothing
// added.
bool CommandStore::Query(const CommandFilter& filter, std::vector<StoredCommand>& out,
                         std::string& error) {
    std::scoped_lock lock(m_mutex);
    if (!m_hasTables) {
        return true;
    }
    // Every condition is bound, never written into the text.
    const Statement s(m_db, std::string("SELECT ") + kCommandColumns +
                                " FROM commands WHERE (?1 IS NULL OR rtu = ?1) AND (?2 IS NULL OR "
                                "state = ?2) AND (?3 IS NULL OR queued_ms >= ?3) AND (?4 IS NULL "
                                "OR queued_ms < ?4) ORDER BY queued_ms, rowid");
    const Statement events(m_db,
                           "SELECT event, detail, at, channel FROM command_events WHERE id = ? "
                           "ORDER BY seq");
    if (!s || !events) {
        error = m_path + ": not a store with commands: " + sqlite3_errmsg(m_db);
        return false;
    }
    // A parameter left unbound is NULL, which makes its condition true. With only rtu 7 given, ?1
    // is 7 and state and time do not restrict the result. The time range includes sinceMs and
    // excludes untilMs.
    if (filter.rtu) {
        s.Int(1, *filter.rtu);
    }
    if (filter.state) {
        s.Text(2, *filter.state);
    }
    if (filter.sinceMs) {
        s.Int(3, *filter.sinceMs);
    }
    if (filter.untilMs) {
        s.Int(4, *filter.untilMs);
    }
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        StoredCommand stored;
        stored.command = ReadCommand(s);
        stored.state = s.ColumnText(8);
        stored.queuedMs = sqlite3_column_int64(s.get(), 9);
        // The one events statement serves every command; it must be reset before a new id can be
        // bound.
        sqlite3_reset(events.get());
        events.Text(1, stored.command.id);
        while (sqlite3_step(events.get()) == SQLITE_ROW) {
            CommandOutcome o;
            o.id = stored.command.id;
            o.rtu = stored.command.rtu;
            o.event = EventNamed(events.ColumnText(0));
            o.detail = events.ColumnText(1);
            o.at = static_cast<std::time_t>(sqlite3_column_int64(events.get(), 2));
            o.channel = sqlite3_column_int(events.get(), 3);
            stored.events.push_back(std::move(o));
        }
        out.push_back(std::move(stored));
    }
    return true;
}

// Swapping leaves m_error empty, so an error is handed out once. Only the latest is held, as a
// newer one overwrites it.
std::string CommandStore::TakeError() {
    std::scoped_lock lock(m_mutex);
    std::string error;
    error.swap(m_error);
    return error;
}

}  // namespace vhfhost
