#include "apps/vhfhost/store/Checkpointer.h"

#include <sqlite3.h>

#include <utility>

namespace vhfhost {
namespace {

// The writer checkpoints itself once the log is this many times its size.
constexpr int kFuse = 4;

}  // namespace

Checkpointer::Checkpointer(std::string path) : m_path(std::move(path)) {
    m_thread = std::thread([this] { Run(); });
}

Checkpointer::~Checkpointer() {
    {
        std::scoped_lock lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void Checkpointer::Watch(sqlite3* writer, int logFrames) {
    {
        std::scoped_lock lock(m_mutex);
        m_logFrames = logFrames;
    }
    // A hook of its own replaces the connection's automatic checkpoints.
    sqlite3_wal_hook(writer, &Checkpointer::Committed, this);
}

std::uint64_t Checkpointer::Done() const {
    std::scoped_lock lock(m_mutex);
    return m_done;
}

int Checkpointer::Committed(void* self, sqlite3* db, const char* name, int frames) {
    auto* c = static_cast<Checkpointer*>(self);
    int logFrames = 0;
    {
        std::scoped_lock lock(c->m_mutex);
        logFrames = c->m_logFrames;
        // Once more each time the log has grown by its size again since the last one: the
        // commits written while a checkpoint runs wait for the next, rather than have
        // their pages written once more by a checkpoint of their own.
        if (frames < c->m_dueAt) {
            c->m_dueAt = 0;  // the log was taken again from its start
        }
        if (frames < c->m_dueAt + logFrames) {
            return SQLITE_OK;
        }
        c->m_dueAt = frames;
        c->m_due = true;
    }
    c->m_wake.notify_one();
    if (frames >= kFuse * logFrames) {
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
}

void Checkpointer::Run() {
    sqlite3* db = nullptr;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_due || m_stopping; });
            if (m_stopping) {
                break;
            }
            m_due = false;
        }
        // Opened at the first checkpoint, when the writer has made the file; a first read
        // finds the log (until then the connection does not know it is in WAL mode).
        if (db == nullptr &&
            (sqlite3_open_v2(m_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr) != SQLITE_OK ||
             sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) !=
                 SQLITE_OK)) {
            sqlite3_close(db);
            db = nullptr;
            continue;  // the writer's own fuse keeps the log bounded meanwhile
        }
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        std::scoped_lock lock(m_mutex);
        ++m_done;
    }
    sqlite3_close(db);
}

}  // namespace vhfhost
