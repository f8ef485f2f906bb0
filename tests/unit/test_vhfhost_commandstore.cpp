// The commands tables of a real store file keep what is done as long as the frames of its
// time: finished commands queued before the oldest stored frame, or longer ago than
// `keep`, go with their events; waiting ones stay however old.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"
#include "apps/vhfhost/store/Commands.h"
#include "apps/vhfhost/store/Store.h"

namespace {

using vhfhost::CommandEvent;
using vhfhost::CommandStore;

constexpr std::int64_t kDayMs = 24 * 3600 * 1000;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs one statement on the file through a connection of its own.
void Sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "") << "\n"
        << sql;
    sqlite3_free(message);
    sqlite3_close(db);
}

long Count(const std::string& path, const std::string& table) {
    sqlite3* db = nullptr;
    long n = -1;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        n = static_cast<long>(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

vhfhost::KeptCommand Command(const std::string& id) {
    vhfhost::KeptCommand c;
    c.id = id;
    c.rtu = 7;
    c.channel = 1;
    c.bytes = {0xA1, 0xB2};
    c.source = "socket";
    return c;
}

void Tell(CommandStore& store, const std::string& id, CommandEvent event) {
    vhfhost::CommandOutcome o;
    o.id = id;
    o.rtu = 7;
    o.channel = 1;
    o.event = event;
    store.Event(o);
}

TEST(CommandRetention, FinishedCommandsGoWithTheFramesOfTheirTimeOrPastKeepWaitingOnesStay) {
    struct Case {
        const char* what;
        bool frames;  // a frame received two days ago is the oldest stored
        std::optional<std::chrono::seconds> keep;
        std::vector<std::string> kept;  // of: old-done (3 days), day-done (1 day), old-waiting
                                        // (3 days), new (now)
    };
    const Case cases[] = {
        {"the oldest frame bounds them", true, std::nullopt, {"day-done", "old-waiting", "new"}},
        {"keep bounds them closer", true, std::chrono::hours(12), {"old-waiting", "new"}},
        {"keep with no frames", false, std::chrono::hours(12), {"old-waiting", "new"}},
        {"no frames, no keep: nothing bounds them",
         false,
         std::nullopt,
         {"old-done", "day-done", "old-waiting", "new"}},
    };
    for (const Case& c : cases) {
        vztest::TempDir temp("vzcommands");
        ASSERT_TRUE(temp.Ok());
        const std::string path = temp.Path("frames.db");
        std::string error;
        {
            auto store = vhfhost::Store::Open(path, vhfhost::Store::Mode::ReadWrite, error);
            ASSERT_NE(store, nullptr) << error;
            if (c.frames) {
                std::vector<vhfhost::FrameRecord> frames(2);
                frames[0].receivedMs = NowMs() - 2 * kDayMs;
                frames[1].receivedMs = NowMs();
                for (vhfhost::FrameRecord& r : frames) {
                    r.frame.protocol = "BIN";
                    r.frame.station = "7";
                    r.frame.kind = "raw";
                    r.frame.bytes = {0x7E};
                }
                ASSERT_TRUE(store->Insert(frames, error)) << error;
            }
        }
        {
            auto commands = CommandStore::Open(path, CommandStore::Mode::ReadWrite, error);
            ASSERT_NE(commands, nullptr) << error;
            for (const char* id : {"old-done", "day-done", "old-waiting"}) {
                ASSERT_TRUE(commands->Keep(Command(id)));
                Tell(*commands, id, CommandEvent::Queued);
            }
            Tell(*commands, "old-done", CommandEvent::Written);
            Tell(*commands, "day-done", CommandEvent::Expired);
            Tell(*commands, "old-waiting", CommandEvent::Wakeup);
        }
        const std::string now = std::to_string(NowMs());
        Sql(path, "UPDATE commands SET queued_ms = " + now + " - 3 * " + std::to_string(kDayMs) +
                      " WHERE id LIKE 'old-%'");
        Sql(path, "UPDATE commands SET queued_ms = " + now + " - " + std::to_string(kDayMs) +
                      " WHERE id = 'day-done'");

        // A command kept by a program started later tidies the old ones by itself.
        auto commands = CommandStore::Open(path, CommandStore::Mode::ReadWrite, error);
        ASSERT_NE(commands, nullptr) << error;
        commands->SetKeep(c.keep);
        ASSERT_TRUE(commands->Keep(Command("new")));
        std::vector<vhfhost::StoredCommand> stored;
        ASSERT_TRUE(commands->Query({}, stored, error)) << error;
        std::vector<std::string> kept;
        std::size_t events = 0;
        for (const vhfhost::StoredCommand& s : stored) {
            kept.push_back(s.command.id);
            events += s.events.size();
        }
        std::sort(kept.begin(), kept.end());
        std::vector<std::string> expected = c.kept;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(kept, expected) << c.what;
        // No event is left of a command that is gone.
        EXPECT_EQ(Count(path, "command_events"), static_cast<long>(events)) << c.what;
        EXPECT_EQ(commands->Tidy(error), 0) << c.what << ": " << error;
        EXPECT_EQ(Count(path, "frames"), c.frames ? 2 : 0) << c.what;
    }
}

}  // namespace
