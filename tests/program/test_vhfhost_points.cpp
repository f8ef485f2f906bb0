// Configured points, names and zones end to end: a site with a [[point]] map, named
// channel and RTUs, and an RTU whose clock keeps another zone than the host's, fed
// through a real pty. The live line, the store, `query` (JSON, line protocol read back
// by a real InfluxDB, CSV read by Python's csv module) all carry them alike.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "Broker.h"
#include "Fixture.h"
#include "LineDatabase.h"
#include "PointsSite.h"
#include "RunFixture.h"
#include "TempDir.h"
#include "VhfhostProcess.h"

namespace {

using ::testing::HasSubstr;
using vztest::VhfhostProcess;

// Each test starts from the same finished run: SetUp feeds one binary and one text frame through a
// pty and stops the program. What the run left is then examined: the printed lines in m_live, the
// store file, and the messages the broker retained. Queries start the program anew on the store,
// so they see only what was saved. The binary frame is written first, and the tests rely on that
// order when they index lines and rows.
constexpr auto kLong = std::chrono::milliseconds(60000);

// Made at 2009-07-17 00:00:00 on a host in UTC+8: station 1, 0x53 = 345.67.
const char* const kSelf1Station1 =
    "7E7E7E240101002A00BF5F4A5400000000005300C3D5AC4352000000AA43F0FFE17A5C410000BE02";
// This frame has no time of its own, so its point is published with the time of receipt and its
// CSV timestamp is empty.
const char* const kRainPara = "ST 60066765 PF5 5 ceNN";

// Adds to the shared site a mapping for the text item PF5, the store and the broker. With `points`
// on, mapped values also get topics of their own beneath the prefix "site".
std::string Site(const std::string& port, const std::string& store, const std::string& broker) {
    return vztest::PointsSite(port) + R"(
[[point]]
kind = "text"
item = "PF5"
name = "rain_param"

[store]
path = ")" +
           store + R"("

[mqtt]
url = ")" + broker +
           R"("
prefix = "site"
points = true
)";
}

// The first character picks the wanted lines out of stdout: '{' for JSON, '2' for text lines that
// open with the year, 's' and 't' for line protocol. Empty lines are ruled out before front() is
// called, which needs at least one character.
std::vector<std::string> FrameLines(const VhfhostProcess& host, char first = '{') {
    std::vector<std::string> lines;
    for (const std::string& line : host.StdoutLines()) {
        if (!line.empty() && line.front() == first) {
            lines.push_back(line);
        }
    }
    return lines;
}

class PointsRun : public ::testing::Test {
protected:
    // Runs the site on a host in UTC, feeds it both frames, and stops it.
    void SetUp() override {
        ASSERT_TRUE(m_temp.Ok());
        ASSERT_FALSE(m_pty.Path().empty());
        ASSERT_TRUE(m_broker.Start());
        m_config =
            std::make_unique<vztest::TempConfig>(Site(m_pty.Path(), m_store, m_broker.Url()));
        // Checking the configuration first makes a mistake in it fail here with its own message,
        // not later as a wait that runs out.
        VhfhostProcess check({"check", m_config->Path()}, m_env);
        ASSERT_EQ(check.Wait(kLong), 0) << check.StderrText();
        vztest::Subscriber live(m_broker, "site/#", "vztest-live-" + std::to_string(getpid()),
                                false);
        ASSERT_TRUE(live.WaitSubscribed());
        VhfhostProcess host({"run", m_config->Path()}, m_env);
        ASSERT_TRUE(host.WaitStderr([](const std::string& l) {
            return l.find("running") != std::string::npos;
        })) << host.StderrText();
        m_pty.Write(vztest::FromHex(kSelf1Station1));
        m_pty.Write(kRainPara);
        // The name "rain_param" belongs to the second frame, so seeing it means that both frames
        // were printed.
        ASSERT_TRUE(host.WaitStdout(
            [](const std::string& l) { return l.find("rain_param") != std::string::npos; }));
        // Both frames forwarded (the points go ahead of their frame) before the stop.
        ASSERT_TRUE(live.WaitMessages([](const auto& messages) {
            return std::any_of(messages.begin(), messages.end(),
                               [](const auto& m) { return m.topic.ends_with("/text"); });
        })) << host.StderrText();
        ASSERT_EQ(host.Stop(), 0) << host.StderrText();
        m_live = FrameLines(host);
        // The tests index m_live[0] and m_live[1] without checking. A fatal failure here keeps the
        // test body from running.
        ASSERT_EQ(m_live.size(), 2u);
    }

    std::vector<std::string> Query(const std::vector<std::string>& extra, char first) {
        std::vector<std::string> args{"query", m_store};
        args.insert(args.end(), extra.begin(), extra.end());
        VhfhostProcess query(args, m_env);
        // EXPECT because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(query.Wait(kLong), 0) << query.StderrText();
        return FrameLines(query, first);
    }

    // The host runs in UTC and the RTU in UTC+8, so a time read in the wrong zone would be off by
    // eight hours and not pass unnoticed.
    const std::map<std::string, std::string> m_env{{"TZ", "UTC0"}};
    vztest::Broker m_broker;
    vztest::TempDir m_temp{"vzpoints"};
    const std::string m_store = (m_temp.Dir() / "frames.db").string();
    vztest::Pty m_pty;
    // Created in SetUp, because its text needs the URL of the started broker.
    std::unique_ptr<vztest::TempConfig> m_config;
    std::vector<std::string> m_live;
};

TEST_F(PointsRun, ThePointNamesAndTheRtusZoneAreOnTheLineAndQueryPrintsTheSame) {
    const nlohmann::json self = nlohmann::json::parse(m_live[0]);
    // Read in the RTU's zone: the wall-clock time it was made at, with its offset.
    EXPECT_EQ(self["timestamp"], "2009-07-17T00:00:00+08:00");
    EXPECT_EQ(self["channel_name"], "north-1");
    EXPECT_EQ(self["station_name"], "weir");
    // The mapped value is a tenth of the raw one, 345.67 to 34.567, and the raw one stays in
    // "values". Parsing sorts the keys, so this dump says nothing about the order in which the
    // program prints them.
    EXPECT_EQ(self["items"][1].dump(),
              R"({"id":"0x53","point":"rainfall_total","unit":"mm","value":34.567,)"
              R"("values":[345.67]})");
    EXPECT_EQ(self["items"][2].dump(), R"({"id":"0x52","values":[340]})");  // unmapped
    const nlohmann::json text = nlohmann::json::parse(m_live[1]);
    EXPECT_EQ(text["station_name"], "gauge, upper");
    EXPECT_EQ(text["items"][0]["point"], "rain_param");

    // The stored frames as printed, with their store id first.
    std::vector<std::string> queried = Query({}, '{');
    for (std::string& line : queried) {
        const std::size_t comma = line.find(',');
        EXPECT_EQ(line.rfind("{\"id\":", 0), 0u) << line;
        // Takes out the id and its comma and keeps the brace: in {"id":1,"x":2} the comma is at
        // index 7, and erasing 7 characters from index 1 leaves {"x":2}.
        line.erase(1, comma);
    }
    // Compared as text, so key order and number formatting must be the same in both outputs.
    EXPECT_EQ(queried, m_live);
    const std::vector<std::string> lines = Query({"--format", "text"}, '2');
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr(" ch1 (north-1) BIN self-report station 1 (weir) fn 2A "
                                    "2009-07-17T00:00:00+08:00 seq 0: 0x54=0 "
                                    "rainfall_total=34.567mm(0x53=345.67) 0x52=340"));
}

TEST_F(PointsRun, EachPointsLastValueIsRetainedOnItsOwnTopic) {
    // Subscribed after the run ended: what the broker kept.
    vztest::Subscriber sub(m_broker, "site/#", "vztest-points-" + std::to_string(getpid()), false);
    ASSERT_TRUE(sub.WaitSubscribed());
    ASSERT_TRUE(sub.WaitMessages([](const auto& messages) {
        return std::count_if(messages.begin(), messages.end(), [](const auto& m) {
                   return m.topic.ends_with("/rainfall_total") || m.topic.ends_with("/rain_param");
               }) == 2;
    }));
    std::map<std::string, std::string> retained;
    for (const vztest::Subscriber::Message& m : sub.Messages()) {
        // The broker sets this flag on stored messages it hands to a new subscriber, which tells
        // them from live traffic.
        if (m.retained) {
            retained[m.topic] = m.payload;
        }
    }
    // Topic levels after the prefix are channel, station and point name. The payload is compared
    // as raw text, so here the order of the keys counts.
    EXPECT_EQ(retained["site/1/1/rainfall_total"],
              R"({"value":34.567,"unit":"mm","time":"2009-07-17T00:00:00+08:00"})");
    const nlohmann::json text = nlohmann::json::parse(retained["site/1/60066765/rain_param"]);
    EXPECT_EQ(text["value"], 5);
    EXPECT_EQ(text["unit"], "");
    // The exact time of receipt is not known in advance, so it is looked up in the live line.
    EXPECT_EQ(m_live[1].find(text["time"].get<std::string>()) != std::string::npos, true)
        << "the received time of the text frame";
    EXPECT_EQ(retained.count("site/status"), 1u);
}

TEST_F(PointsRun, CsvReadsWithPythonsCsvModule) {
    // Query() is not used because it would keep only lines with one given first character, and CSV
    // needs the header and all rows.
    VhfhostProcess query({"query", m_store, "--format", "csv"}, m_env);
    ASSERT_EQ(query.Wait(kLong), 0);
    vztest::TempFile csv("", ".csv");
    {
        // The block closes the stream, so the data is on disk before Python opens the file.
        std::ofstream out(csv.Path(), std::ios::binary);
        for (const std::string& line : query.StdoutLines()) {
            out << line << "\n";  // the lines as printed, each ending in CR LF
        }
    }
    // Columns are picked by header name, so their order in the file does not matter. newline=''
    // hands the line endings to the csv module untouched, as it requires.
    const std::string script =
        "import csv,json,sys\n"
        "rows=list(csv.DictReader(open(sys.argv[1],newline='')))\n"
        "print(json.dumps([[r['station_name'],r['item'],r['point'],r['unit'],r['value'],"
        "r['raw_value'],r['timestamp']] for r in rows]))\n";
    vztest::TempFile py(script, ".py");
    const std::string command = "python3 " + py.Path() + " " + csv.Path();
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) {
            out.append(buffer, n);
        }
        // A nonzero status means the script failed, for instance on a column name that is not
        // there.
        EXPECT_EQ(::pclose(p), 0);
    }
    const nlohmann::json parsed = nlohmann::json::parse(out);
    ASSERT_EQ(parsed.size(), 5u);  // four self-report items and one text item
    EXPECT_EQ(
        parsed[1].dump(),
        R"(["weir","0x53","rainfall_total","mm","34.567","345.67","2009-07-17T00:00:00+08:00"])");
    // The comma in "gauge, upper" stays inside one field only if the writer quoted it. All values
    // are strings, as CSV has no types.
    EXPECT_EQ(parsed[4].dump(), R"(["gauge, upper","PF5","rain_param","","5","5",""])");
}

TEST_F(PointsRun, LineProtocolIsTakenByARealLineProtocolDatabase) {
    if (!vztest::LineDatabase::Installed()) {
        GTEST_SKIP() << "influxd is not installed (Debian package influxdb)";
    }
    vztest::LineDatabase db;
    if (!db.Start("site")) {
        GTEST_SKIP() << "influxd did not start";
    }
    std::string body;
    // A line starts with its measurement, which is the kind of the frame: 's' selects self-report
    // and 't' selects text.
    for (const std::string& line : Query({"--format", "line"}, 's')) {
        body += line + "\n";
    }
    for (const std::string& line : Query({"--format", "line"}, 't')) {
        body += line + "\n";
    }
    const auto [status, answer] = db.Write("site", body);
    // 204 is InfluxDB's answer to a write it accepted in full.
    ASSERT_EQ(status, 204) << answer << "\n" << body;

    // In InfluxQL double quotes name fields and tags, and single quotes hold strings. The mapped
    // item is stored under its point name, the unmapped one under its id 0x52.
    const nlohmann::json self = nlohmann::json::parse(
        db.Query("site", R"(SELECT "rainfall_total","0x52" FROM "self-report" )"
                         R"(WHERE "station_name" = 'weir' AND "channel_name" = 'north-1')"));
    // The time is in nanoseconds: 1247760000 s is 2009-07-16 16:00 UTC, which is midnight of the
    // 17th in UTC+8.
    EXPECT_EQ(self["results"][0]["series"][0]["values"].dump(),
              "[[1247760000000000000,34.567,340]]");
    const nlohmann::json text = nlohmann::json::parse(db.Query(
        "site", R"(SELECT "rain_param" FROM "text" WHERE "station_name" = 'gauge, upper')"));
    // Index 0 of a row is its time, here that of receipt, so only the value at index 1 is
    // compared. The row is found only if the comma and space in the station name survived the
    // escaping of line protocol.
    EXPECT_EQ(text["results"][0]["series"][0]["values"][0][1], 5);
}

}  // namespace
