#include "apps/vhfhost/store/Checkpointer.h"

#include <sqlite3.h>

#include <memory>
#include <string>

#include "apps/vhfhost/store/Store.h"

namespace vhfhost {
namespace {

// The writer checkpoints itself once the log is this many times its size.
constexpr int kFuse = 4;

}  // namespace

Checkpointer::Checkpointer(const StoreFile& file) : m_file(file) {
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
    std::unique_ptr<Store> store;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_due || m_stopping; });
            if (m_stopping) {
                break;
            }
            m_due = false;
        }
        // Connected at the first checkpoint, when the writer has made the file.
        if (!store) {
            std::string error;
            store = m_file.Connect(error);
            if (!store) {
                continue;  // the writer's own fuse keeps the log bounded meanwhile
            }
        }
        store->CheckpointBeside();
        std::scoped_lock lock(m_mutex);
        ++m_done;
    }
}

}  // namespace vhfhost
