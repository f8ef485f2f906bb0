#pragma once
// Commands in the store: every command queued, with its outcome events, in two tables
// of the store's file beside the frames. A command whose last event is not final is
// still waiting, and is queued again when the program starts next. The ids kept are
// what makes a command sent twice (a broker's redelivery, a restart) go out once.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/vhfhost/format/CommandRecord.h"

namespace vhfhost {

// The states a command ends in, as an SQL list; any other is still waiting.
inline constexpr const char* kFinishedStates = "('written', 'expired', 'dropped', 'refused')";

struct StoredCommand {
    KeptCommand command;
    std::string state;  // the name of its last event
    std::int64_t queuedMs = 0;
    std::vector<CommandOutcome> events;  // oldest first
};

struct CommandFilter {
    std::optional<int> rtu;
    std::optional<std::string> state;
    std::optional<std::int64_t> sinceMs;  // queued at or after (UTC ms)
    std::optional<std::int64_t> untilMs;  // queued before
};

class CommandStore final : public CommandJournal {
public:
    enum class Mode { ReadWrite, ReadOnly };
    // Its own connection to the store's file, whose schema (made and upgraded by the
    // store) has the commands tables; ReadOnly also takes an older file, which holds no
    // commands. Null, with one line in `error`.
    static std::unique_ptr<CommandStore> Open(const std::string& path, Mode mode,
                                              std::string& error);
    ~CommandStore() override;
    CommandStore(const CommandStore&) = delete;
    CommandStore& operator=(const CommandStore&) = delete;

    // CommandJournal, from any thread. A failure to write an event is noted once here
    // and left: the command goes on.
    bool Known(const std::string& id) override;
    bool Keep(const KeptCommand& command) override;
    void Event(const CommandOutcome& outcome) override;

    // The commands still waiting, oldest first.
    std::vector<KeptCommand> Waiting();
    // The commands that pass the filter with their events, oldest first.
    bool Query(const CommandFilter& filter, std::vector<StoredCommand>& out, std::string& error);
    // The last error of Event, for whoever reports it; cleared by reading.
    std::string TakeError();

    // Retention, as the frames have it: a finished command (and its events) goes once it
    // was queued before the oldest frame still stored or, with `keep`, longer ago than
    // that. Waiting commands stay. Kept commands tidy this now and then by themselves.
    void SetKeep(std::optional<std::chrono::seconds> keep);
    // The finished commands deleted; -1, with `error`, when that failed.
    std::int64_t Tidy(std::string& error);

private:
    CommandStore(sqlite3* db, std::string path);
    bool Exec(const char* sql, std::string& error);
    // Tidy under the lock, at most once a minute; a failure waits for the next time.
    void TidyNowAndThen();
    std::int64_t TidyLocked(std::string& error);

    std::mutex m_mutex;
    sqlite3* m_db;
    std::string m_path;
    std::string m_error;
    bool m_hasTables = false;
    std::optional<std::chrono::seconds> m_keep;
    std::chrono::steady_clock::time_point m_nextTidy{};
};

}  // namespace vhfhost
