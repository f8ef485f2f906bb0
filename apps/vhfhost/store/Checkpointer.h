#pragma once
// Moves the store's log into its file on a thread and a connection of its own, so that
// a commit never waits for a checkpoint (on slow flash one can take longer than the
// commit window). The writer's connection says after each commit how long the log is;
// once it passes its size a PASSIVE checkpoint runs here, beside the writer and the
// readers, which the log lets go on meanwhile. A log that still grows far past its size
// (checkpoints that cannot keep up) is checkpointed by the writer itself, so it stays
// bounded.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct sqlite3;

namespace vhfhost {

class StoreFile;

class Checkpointer {
public:
    // Checkpoints `file` (which must outlive it) on a connection it makes there.
    explicit Checkpointer(const StoreFile& file);
    // Ends the thread; a checkpoint going on is finished first.
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Takes over the connection's checkpoints: from now on its commits say the log's
    // length here, and once it passes `logFrames` a checkpoint runs on this thread; the
    // writer checkpoints itself only past four times that.
    void Watch(sqlite3* writer, int logFrames);

    // Checkpoints run so far.
    std::uint64_t Done() const;

private:
    static int Committed(void* self, sqlite3* db, const char* name, int frames);
    void Run();

    const StoreFile& m_file;
    int m_logFrames = 0;  // under m_mutex
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_due = false;
    int m_dueAt = 0;  // the log's length when the last checkpoint was asked for
    bool m_stopping = false;
    std::uint64_t m_done = 0;
    std::thread m_thread;
};

}  // namespace vhfhost
