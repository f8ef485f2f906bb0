// The store of a running program: killed with SIGKILL while it writes, the file opens
// cleanly with every frame stored before; `query` prints what `run` printed; a store that
// cannot be had, or a broker url that does not parse, is one line and the channels run on;
// a store another program holds is refused; a full disk makes room.

#include <sqlite3.h>
#include <sys/resource.h>
#include <sysexits.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "StoreFile.h"
#include "TempDir.h"
#include "VhfhostProcess.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vztest::VhfhostProcess;

constexpr auto kLong = std::chrono::milliseconds(60000);

class StoreRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_temp.Ok());
        m_store = (m_dir / "frames.db").string();
    }

    vztest::TempDir m_temp{"vzstorerun"};
    const fs::path m_dir = m_temp.Dir();
    std::string m_store;
};

std::vector<std::string> FrameLines(const VhfhostProcess& host) {
    std::vector<std::string> lines;
    for (const std::string& line : host.StdoutLines()) {
        if (!line.empty() && line.front() == '{') {
            lines.push_back(line);
        }
    }
    return lines;
}

// Waits until the run has printed `n` frame lines; false when it ended or took too long.
bool WaitForFrames(VhfhostProcess& host, std::size_t n) {
    std::size_t frames = 0;
    return host
        .WaitStdout([&](const std::string& line) { return line.starts_with('{') && ++frames >= n; },
                    kLong)
        .has_value();
}

// The frame lines of a query, each without the store id it begins with (checked here),
// so that they compare with the lines the run printed.
std::vector<std::string> Query(const std::vector<std::string>& args) {
    VhfhostProcess query(args);
    EXPECT_EQ(query.Wait(kLong), 0) << query.StderrText();
    std::vector<std::string> lines = FrameLines(query);
    static const std::regex kId(R"(^\{"id":[1-9][0-9]*,)");
    for (std::string& line : lines) {
        EXPECT_TRUE(std::regex_search(line, kId)) << line;
        line = std::regex_replace(line, kId, "{");
    }
    return lines;
}

// True when every line of `part` is in `whole` at least as often.
bool Within(std::vector<std::string> part, std::vector<std::string> whole) {
    std::sort(part.begin(), part.end());
    std::sort(whole.begin(), whole.end());
    return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

// The items column of every stored frame, in id order (empty where the bytes give them).
std::vector<std::string> ItemsColumn(const std::string& path) {
    std::vector<std::string> items;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT items FROM frames ORDER BY id", -1, &stmt, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                items.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return items;
}

std::string Integrity(const std::string& path) {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return result;
}

TEST_F(StoreRunTest, KilledWhileWritingTheFileOpensCleanlyWithEveryFrameStoredBefore) {
    VhfhostProcess host(
        {"demo", "--seconds", "600", "--clock-factor", "30000", "--store", m_store});
    ASSERT_TRUE(host.WaitStdout(
        [n = 0](const std::string& l) mutable { return !l.empty() && l[0] == '{' && ++n >= 500; },
        kLong));
    // Every frame printed by now was decoded by now. Each channel's frames reach stdout
    // and the store in the order they were decoded, so once the store holds as many of a
    // channel's frames as were printed, it holds those. Then kill, frames still flowing.
    const std::vector<std::string> printed = FrameLines(host);
    std::map<int, std::int64_t> perChannel;
    for (const std::string& line : printed) {
        ++perChannel[nlohmann::json::parse(line).at("channel").get<int>()];
    }
    const auto stored = [&] {
        for (const auto& [channel, n] : perChannel) {
            const std::string sql =
                "SELECT count(*) FROM frames WHERE channel = " + std::to_string(channel);
            if (vztest::StoreInt(m_store, sql.c_str()) < n) {
                return false;
            }
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (!stored() && std::chrono::steady_clock::now() < deadline) {
        host.WaitStdout([](const std::string&) { return false; }, std::chrono::milliseconds(20));
    }
    host.WaitStdout([](const std::string&) { return false; }, std::chrono::milliseconds(200));
    ASSERT_EQ(host.Stop(SIGKILL), 128 + SIGKILL);
    const std::vector<std::string> all = FrameLines(host);
    ASSERT_GT(all.size(), printed.size()) << "frames were not flowing at the kill";

    EXPECT_EQ(Integrity(m_store), "ok");
    const std::vector<std::string> kept = Query({"query", m_store});
    EXPECT_GE(kept.size(), printed.size());
    EXPECT_TRUE(Within(printed, kept)) << "a frame printed before the kill is not stored";
    // The file takes more frames after the kill.
    VhfhostProcess again({"demo", "-q", "--seconds", "1", "--store", m_store});
    EXPECT_EQ(again.Wait(kLong), 0) << again.StderrText();
    EXPECT_GT(vztest::StoredFrames(m_store), static_cast<std::int64_t>(kept.size()));
}

TEST_F(StoreRunTest, QueryPrintsWhatTheRunPrintedFilteredAndNewestLast) {
    VhfhostProcess demo({"demo", "--seconds", "600", "--store", m_store});
    ASSERT_TRUE(WaitForFrames(demo, 51)) << demo.StderrText();
    ASSERT_EQ(demo.Stop(SIGTERM, kLong), 0) << demo.StderrText();
    const std::vector<std::string> printed = FrameLines(demo);
    EXPECT_THAT(demo.StderrText(), HasSubstr("frames per station and kind"));

    const std::vector<std::string> all = Query({"query", m_store});
    EXPECT_TRUE(Within(all, printed) && Within(printed, all));
    // The store keeps these frames' bytes alone, and each value reads back as the text its
    // live line has (its shortest form), for the frames of every generator the demo runs.
    const auto values = [](const std::vector<std::string>& texts) {
        static const std::regex kValues(R"("values":\[[^\]]*\])");
        std::multiset<std::string> found;
        for (const std::string& text : texts) {
            for (auto it = std::sregex_iterator(text.begin(), text.end(), kValues);
                 it != std::sregex_iterator(); ++it) {
                found.insert(it->str());
            }
        }
        return found;
    };
    for (const std::string& items : ItemsColumn(m_store)) {
        EXPECT_EQ(items, "");
    }
    const std::multiset<std::string> storedValues = values(all);
    EXPECT_GT(storedValues.size(), printed.size());
    EXPECT_EQ(storedValues, values(printed));

    std::vector<std::string> station1;
    for (const std::string& line : printed) {
        if (line.find("\"station\":\"1\",\"kind\":\"self-report\"") != std::string::npos) {
            station1.push_back(line);
        }
    }
    ASSERT_FALSE(station1.empty());
    EXPECT_EQ(Query({"query", m_store, "--station", "1", "--kind", "self-report"}), station1);
    const std::vector<std::string> newest =
        Query({"query", m_store, "--station", "1", "--kind", "self-report", "--limit", "2"});
    EXPECT_EQ(newest,
              std::vector<std::string>(station1.end() - std::min<std::size_t>(2, station1.size()),
                                       station1.end()));
    EXPECT_TRUE(Query({"query", m_store, "--since", "2100-01-01T00:00:00Z"}).empty());
    EXPECT_EQ(Query({"query", m_store, "--until", "2100-01-01T08:00:00+08:00"}).size(), all.size());
    EXPECT_TRUE(Query({"query", m_store, "--channel", "99"}).empty());
    EXPECT_EQ(Query({"query", m_store, "--protocol", "BIN"}).size() +
                  Query({"query", m_store, "--protocol", "TEXT"}).size(),
              all.size());
    // A date is its local midnight; a span counts back from now (the demo's clock started on
    // this hour).
    for (const char* since : {"-1h", "-7d", "2000-01-01"}) {
        EXPECT_EQ(Query({"query", m_store, "--since", since}).size(), all.size()) << since;
    }
    EXPECT_TRUE(Query({"query", m_store, "--since", "2100-01-01"}).empty());
    EXPECT_TRUE(Query({"query", m_store, "--until", "-7d"}).empty());

    struct Bad {
        std::vector<std::string> args;
        const char* says;
        int status;
    };
    const Bad bad[] = {
        {{"query", m_store, "--since", "yesterday"},
         "--since: \"yesterday\" is not a time",
         EX_USAGE},
        {{"query", m_store, "--until", "2027-02-30"},
         "--until: \"2027-02-30\" is not a time",
         EX_USAGE},
        {{"query", m_store, "--since", "-1y"}, "--since: \"-1y\" is not a time", EX_USAGE},
        {{"query", m_store, "--kind", "wnd"},
         "--kind: \"wnd\" is not a kind of frame (bcd, hourly-history, raw, self-report, text, "
         "wind)",
         EX_USAGE},
        {{"query", m_store, "--protocol", "BNI"},
         "--protocol: \"BNI\" is not a protocol of the host or of a stored frame (BIN, TEXT)",
         EX_USAGE},
        {{"query", (m_dir / "none.db").string()}, "none.db: cannot open the store", EX_NOINPUT},
    };
    for (const Bad& b : bad) {
        VhfhostProcess query(b.args);
        EXPECT_EQ(query.Wait(kLong), b.status);
        ASSERT_EQ(query.StderrLines().size(), 1u) << query.StderrText();
        EXPECT_THAT(query.StderrLines()[0], HasSubstr(b.says));
    }
}

TEST_F(StoreRunTest, AStoreOrBrokerThatCannotBeHadIsOneLineAndTheChannelsRunOn) {
    const std::string notes = (m_dir / "notes.txt").string();
    std::ofstream(notes) << "not frames";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {"store that is not SQLite",
         {"--store", notes},
         "notes.txt: cannot open the store: file is not a database"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"demo", "--seconds", "600"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        VhfhostProcess host(args);
        EXPECT_TRUE(WaitForFrames(host, 21)) << c.what;
        EXPECT_EQ(host.Stop(SIGTERM, kLong), 0) << c.what << "\n" << host.StderrText();
        int lines = 0;
        for (const std::string& line : host.StderrLines()) {
            lines += line.find(c.says) != std::string::npos;
        }
        EXPECT_EQ(lines, 1) << c.what << "\n" << host.StderrText();
    }
    std::ifstream in(notes);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not frames");

    // What can never work is a usage error before anything starts.
    const Case refused[] = {
        {"store in a missing directory",
         {"--store", (m_dir / "missing/frames.db").string()},
         "missing does not exist"},
        {"broker url that does not parse",
         {"--store", m_store, "--mqtt", "mqtt//127.0.0.1"},
         "--mqtt: \"mqtt//127.0.0.1\" is not a broker url"},
    };
    for (const Case& c : refused) {
        std::vector<std::string> args{"demo", "--seconds", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        VhfhostProcess host(args);
        EXPECT_EQ(host.Wait(kLong), EX_USAGE) << c.what << "\n" << host.StderrText();
        EXPECT_THAT(host.StderrText(), HasSubstr(c.says)) << c.what;
    }

    VhfhostProcess both({"demo", "--no-store", "--mqtt", "mqtt://127.0.0.1:1"});
    EXPECT_EQ(both.Wait(kLong), EX_USAGE);
    EXPECT_THAT(both.StderrText(), HasSubstr("need a store"));
}

TEST_F(StoreRunTest, AStoreAnotherProgramHoldsIsRefusedAtStart) {
    VhfhostProcess first({"demo", "--seconds", "60", "--store", m_store});
    ASSERT_TRUE(first.WaitStdout([](const std::string& l) { return l.starts_with("{"); }, kLong));
    VhfhostProcess second({"demo", "--seconds", "60", "--store", m_store});
    EXPECT_EQ(second.Wait(kLong), EX_USAGE);
    EXPECT_EQ(second.StderrLines().size(), 1u) << second.StderrText();
    EXPECT_THAT(second.StderrText(),
                HasSubstr(m_store + ": the store is in use by another running vhfhost"));
    EXPECT_TRUE(FrameLines(second).empty());
    EXPECT_EQ(first.Stop(SIGTERM, kLong), 0) << first.StderrText();
}

TEST_F(StoreRunTest, AFullDiskMakesRoomWithTheOldestFramesAndTheNewestStay) {
    // A file-size limit, which the child inherits, stands for a full disk: past it every
    // write fails with EFBIG.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 96 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    VhfhostProcess host({"demo", "--seconds", "600", "--clock-factor", "3000", "--store", m_store});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

    // However slow the machine, the run goes on until the store is full, then stops.
    ASSERT_TRUE(host.WaitStderr(
        [](const std::string& l) {
            return l.find("the disk is full; the oldest frames are deleted") != std::string::npos;
        },
        kLong))
        << host.StderrText();
    EXPECT_EQ(host.Stop(SIGTERM, kLong), 0) << host.StderrText();
    const std::vector<std::string> printed = FrameLines(host);
    int full = 0;
    int failed = 0;
    for (const std::string& line : host.StderrLines()) {
        full += line.find("the disk is full; the oldest frames are deleted") != std::string::npos;
        failed += line.find("cannot write the store") != std::string::npos;
    }
    EXPECT_EQ(full, 1) << host.StderrText();
    EXPECT_LE(failed, 1) << host.StderrText();
    EXPECT_THAT(host.StderrText(), HasSubstr("frame(s) deleted to make room"));

    EXPECT_EQ(Integrity(m_store), "ok");
    const std::vector<std::string> stored = Query({"query", m_store});
    ASSERT_GT(stored.size(), 0u);
    EXPECT_LT(stored.size(), printed.size());
    EXPECT_TRUE(Within(stored, printed));
    // What is kept is from the end of the run, not its start.
    EXPECT_NE(stored.front(), printed.front());
}

}  // namespace
