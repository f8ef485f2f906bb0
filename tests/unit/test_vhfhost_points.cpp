// The point map and the frame's labels: which item a [[point]] names (a wind item by its
// kind byte, a repeated text identifier by position, one station before every station),
// the names and zones of channels and RTUs, and how they show in the JSON line, the text
// line, line protocol and CSV.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Fixture.h"
#include "PointsSite.h"
#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/format/FrameJson.h"
#include "apps/vhfhost/format/LineProtocol.h"
#include "apps/vhfhost/format/TimeText.h"
#include "apps/vhfhost/output/Output.h"

namespace {

using vhfhost::FrameLabels;
using vhfhost::HostConfig;

// Parses TOML text into a site configuration, turns that into labels for decoded frames, and
// checks what the output formats write for them. The points below are appended to a fixture's
// configuration; Site parses the whole, and MakeSiteLabels builds the look-up from the result. The
// labelling tests make frames by hand, let Label fill a FrameLabels and compare it, or the text
// written with it, to fixed strings. The plain line protocol test and the CSV test need no site:
// they pass no labels, or labels set by hand. The warnings test parses text of its own.
const char* const kPoints = R"(
[[point]]
kind = "self-report"
item = "0x53"
station = 1
name = "rain_weir"
unit = "mm"

[[point]]
kind = "wind"
item = "0x0B"
item_kind = 5
name = "wind_speed"
unit = "m/s"

[[point]]
kind = "text"
item = "TT"
occurrence = 2
name = "observed_at"
offset = 100
)";

// Demands no warnings as well as no errors, so a point above that the checker objects to shows up
// in the tests that call this. After a failed parse it returns a default configuration: the EXPECT
// has already failed the test, and the empty optional is not dereferenced.
HostConfig Site() {
    vhfhost::ConfigProblems problems;
    auto config = vhfhost::ParseConfig(vztest::PointsSite("/dev/x") + kPoints, "site.toml", nullptr,
                                       problems);
    EXPECT_TRUE(config) << ::testing::PrintToString(problems.errors);
    EXPECT_TRUE(problems.warnings.empty()) << ::testing::PrintToString(problems.warnings);
    return config ? *config : HostConfig{};
}

// Gives the item exactly one value and no raw text. Tests that need several values, raw text or a
// long item change the item afterwards.
hostproto::DecodedItem Item(std::string id, double value, std::optional<int> kind = {}) {
    hostproto::DecodedItem item;
    item.id = std::move(id);
    item.values = {value};
    item.kind = kind;
    return item;
}

// Only the kind "text" makes a TEXT frame; any other kind, "raw" included, is marked BIN. The two
// bytes are what the expected strings show as hex 7E7E.
hostproto::DecodedFrame Frame(std::string station, std::string kind,
                              std::vector<hostproto::DecodedItem> items) {
    hostproto::DecodedFrame frame;
    frame.channel = 1;
    frame.protocol = kind == "text" ? "TEXT" : "BIN";
    frame.station = std::move(station);
    frame.kind = std::move(kind);
    frame.items = std::move(items);
    frame.bytes = {0x7E, 0x7E};
    return frame;
}

// "name=value" for each item, "-" for an item that is no point.
std::string Points(const FrameLabels& labels, std::size_t items) {
    std::string text;
    for (std::size_t i = 0; i < items; ++i) {
        const vhfhost::PointLabel* p = labels.PointOf(i);
        text += i ? " " : "";
        if (p != nullptr) {
            text += p->name + "=";
            // Written with the JSON number writer so that a scaled value compares as its short
            // form, 34.55, without a tolerance.
            vhfhost::AppendJsonNumber(text, p->value);
        } else {
            text += "-";
        }
    }
    return text;
}

TEST(VhfhostPoints, TheMapTellsRepeatedItemsApartAndAStationRuleWins) {
    const auto site = vhfhost::MakeSiteLabels(Site());
    struct Case {
        hostproto::DecodedFrame frame;
        const char* points;
    };
    // The first two cases feed the same 345.5 through two rules: the one for every station gives
    // 34.55, station 1's own gives 345.5. In the last, the PF5 between the two TT items does not
    // count towards the occurrence, so the third item is the second TT and gives 3 + 100 = 103.
    const Case cases[] = {
        // Every station but 1: scaled; station 1: its own point, unscaled.
        {Frame("2", "self-report", {Item("0x53", 345.5), Item("0x54", 1)}),
         "rainfall_total=34.55 -"},
        {Frame("1", "self-report", {Item("0x53", 345.5)}), "rain_weir=345.5"},
        // The kind of frame counts: a wind frame's 0x53 is no point.
        {Frame("2", "wind", {Item("0x53", 1)}), "-"},
        // Wind items of one id by their kind byte; a long item has none.
        {Frame("2", "wind", {Item("0x0B", 1, 0), Item("0x0B", 7.5, 5), Item("0x0B", 2)}),
         "- wind_speed=7.5 -"},
        // The second TT of a text frame.
        {Frame("60066765", "text", {Item("TT", 1), Item("PF5", 2), Item("TT", 3)}),
         "- - observed_at=103"},
    };
    for (const Case& c : cases) {
        FrameLabels labels;
        site->Label(c.frame, labels);
        EXPECT_EQ(Points(labels, c.frame.items.size()), c.points) << c.frame.station;
    }
}

TEST(VhfhostPoints, KeptLookUpsFollowEachFramesChannelAndStation) {
    // A caller's kept look-ups must give what a fresh look-up gives, whatever the order of
    // channels and stations (known, unknown, not a number).
    const auto site = vhfhost::MakeSiteLabels(Site());
    // The order matters: a repeat of the same pair, a change of channel alone, a change of station
    // alone, then returns to channel 1, station 1 after an unknown, a non-numeric and an empty
    // station. A look-up kept too long would show in one of these steps.
    const struct {
        int channel;
        const char* station;
    } frames[] = {{1, "1"}, {1, "1"},        {2, "1"}, {2, "60066765"}, {1, "x1"},
                  {1, "7"}, {1, "60066765"}, {1, "1"}, {3, ""},         {1, "1"}};
    // Lives outside the loop, so each frame meets what the frames before it left behind; the
    // labels inside are new each time.
    vhfhost::SiteLabels::Recent recent;
    for (const auto& f : frames) {
        hostproto::DecodedFrame frame = Frame(f.station, "self-report", {Item("0x53", 1)});
        frame.channel = f.channel;
        FrameLabels kept;
        FrameLabels fresh;
        site->Label(frame, kept, recent);
        site->Label(frame, fresh);
        SCOPED_TRACE(std::to_string(f.channel) + "/" + f.station);
        EXPECT_EQ(kept.channelName, fresh.channelName);
        EXPECT_EQ(kept.stationName, fresh.stationName);
        EXPECT_EQ(kept.zone, fresh.zone);
        EXPECT_EQ(Points(kept, 1), Points(fresh, 1));
    }
    // The look-ups themselves: channel 1 and RTU 1 are named, channel 2 is not.
    hostproto::DecodedFrame frame = Frame("1", "self-report", {Item("0x53", 1)});
    FrameLabels labels;
    site->Label(frame, labels, recent);
    EXPECT_EQ(labels.channelName, "north-1");
    EXPECT_EQ(labels.stationName, "weir");
    // The same labels object is filled again, so the empty channel name also proves that the
    // former "north-1" is cleared, not left standing.
    frame.channel = 2;
    site->Label(frame, labels, recent);
    EXPECT_EQ(labels.channelName, "");
    EXPECT_EQ(labels.stationName, "weir");
}

TEST(VhfhostPoints, NamesAndTheRtusZoneRideInEveryFormat) {
    vztest::ScopedTimeZone utc("UTC0");
    // Follows the change of time zone, so that the times below are worked out under UTC.
    vhfhost::ForgetZoneOffsets();
    const auto site = vhfhost::MakeSiteLabels(Site());
    // 345.67f widens to a double of about 345.670013, yet the expected texts hold 345.67: the
    // writers must give the short form of the float.
    hostproto::DecodedFrame frame =
        Frame("1", "self-report", {Item("0x53", 345.67f), Item("0x54", 0)});
    frame.function = 0x2A;
    frame.timestamp = 1247788800;  // 2009-07-17T00:00:00 in UTC+8
    FrameLabels labels;
    site->Label(frame, labels);
    const std::int64_t received = 1798185600123;

    std::string json;
    vhfhost::AppendFrameJson(json, frame, received, &labels);
    // The timestamp is midnight UTC, shown as 08:00 with +08:00, while the received time is shown
    // in the host's UTC with a Z. The function is decimal here, 42, and hex, 2A, in the text line.
    // Item 0x54 is no point and carries no point, unit or value keys.
    EXPECT_EQ(json,
              R"({"channel":1,"protocol":"BIN","station":"1","kind":"self-report","function":42,)"
              R"("timestamp":"2009-07-17T08:00:00+08:00","received":"2026-12-25T08:00:00.123Z",)"
              R"("items":[{"id":"0x53","values":[345.67],"point":"rain_weir","unit":"mm",)"
              R"("value":345.67},{"id":"0x54","values":[0]}],"hex":"7E7E",)"
              R"("channel_name":"north-1","station_name":"weir"})");

    EXPECT_EQ(vhfhost::FrameToText(frame, received, &labels),
              "2026-12-25T08:00:00.123Z ch1 (north-1) BIN self-report station 1 (weir) fn 2A "
              "2009-07-17T08:00:00+08:00: rain_weir=345.67mm(0x53=345.67) 0x54=0");

    std::string line;
    vhfhost::AppendLineProtocol(line, frame, received, &labels);
    // The line is stamped with the frame's own time, 1247788800 s written as nanoseconds.
    EXPECT_EQ(line,
              "self-report,channel=1,station=1,channel_name=north-1,station_name=weir "
              "rain_weir=345.67,0x54=0 1247788800000000000");

    // An RTU without a zone is read in the host's; names with commas and spaces are escaped.
    hostproto::DecodedFrame text = Frame("60066765", "text", {Item("TT", 1), Item("TT", 2)});
    // The point is worked out from the numeric value, 2 + 100 = 102, although the item also has
    // raw text.
    text.items[1].raw = {"0002"};
    site->Label(text, labels);
    line.clear();
    vhfhost::AppendLineProtocol(line, text, received, &labels);
    // This frame has no timestamp, so the received milliseconds are used, times 1000000. The comma
    // and the space in the station name need backslashes because bare ones would end the tag or
    // the whole tag set.
    EXPECT_EQ(line,
              "text,channel=1,station=60066765,channel_name=north-1,station_name=gauge\\,\\ upper "
              "TT=1,observed_at=102 1798185600123000000");
}

TEST(VhfhostPoints, LineProtocolKeysAreUniqueAndAFrameWithoutValuesKeepsItsBytes) {
    // Two items share id and kind, so their keys would collide. The suffixes keep them apart: /k5
    // for the kind, .1 for an item's second value, #2 for the second item with the same key, /long
    // for a long item. The NaN item is left out, as line protocol has no way to write it.
    hostproto::DecodedFrame wind =
        Frame("3", "wind", {Item("0x0B", 1, 5), Item("0x0B", 2, 5), Item("0x1F", std::nan(""))});
    wind.items[0].values.push_back(0.1f);
    wind.items.push_back(Item("0x29", 4));
    wind.items.back().longItem = true;
    std::string line;
    vhfhost::AppendLineProtocol(line, wind, 1000, nullptr);
    EXPECT_EQ(line,
              "wind,channel=1,station=3 0x0B/k5=1,0x0B/k5.1=0.1,0x0B/k5#2=2,0x29/long=4 "
              "1000000000");

    hostproto::DecodedFrame raw = Frame("9", "raw", {});
    // Made without Item, which would give it a value: this one has raw text only.
    hostproto::DecodedItem words;
    words.id = "ZJ1";
    words.raw = {"say \"hi\""};
    line.clear();
    vhfhost::AppendLineProtocol(line, raw, 2, nullptr);
    // A line needs at least one field, so a frame with no items writes its bytes as hex. Once an
    // item brings text, that becomes the field and the hex goes.
    EXPECT_EQ(line, "raw,channel=1,station=9 hex=\"7E7E\" 2000000");
    raw.items.push_back(words);
    line.clear();
    vhfhost::AppendLineProtocol(line, raw, 2, nullptr);
    EXPECT_EQ(line, "raw,channel=1,station=9 ZJ1=\"say \\\"hi\\\"\" 2000000");
}

TEST(VhfhostPoints, CheckWarnsOfItemsNoProtocolMakesAndOfNamesGivenTwice) {
    const std::string channel = "[[channel]]\nnumber = 1\nport = \"/dev/x\"\n";
    const std::string text = channel + R"(
[[point]]
kind = "self-report"
item = "0x053"
name = "a"

[[point]]
kind = "wind"
item = "0x0b"
name = "b"

[[point]]
kind = "text"
item = "P F"
name = "c"

[[point]]
kind = "hourly"
item = "1"
name = "d"

[[point]]
kind = "text"
item = "PF5"
station = 7
name = "e"

[[point]]
kind = "self-report"
item = "0x53"
name = "e"

[[point]]
kind = "text"
item = "PF5"
station = 8
name = "f"

[[point]]
kind = "text"
item = "PJ"
station = 9
name = "f"
)";
    vhfhost::ConfigProblems problems;
    ASSERT_TRUE(vhfhost::ParseConfig(text, "site.toml", nullptr, problems))
        << ::testing::PrintToString(problems.errors);
    // ElementsAre allows no further warnings, so this also checks that the name "f", given to
    // stations 8 and 9 separately, is accepted. The name "e" is not, because one of its two points
    // covers every station and so station 7 too.
    EXPECT_THAT(
        problems.warnings,
        ::testing::ElementsAre(
            "site.toml:5: point[0].item: \"0x053\": no self-report item has this id (binary ids "
            "are written 0x53, 0xFFF0: uppercase hex)",
            "site.toml:10: point[1].item: \"0x0b\": no wind item has this id (binary ids are "
            "written 0x53, 0xFFF0: uppercase hex)",
            "site.toml:15: point[2].item: \"P F\": no text frame has this identifier",
            "site.toml:20: point[3].kind: no protocol makes \"hourly\" frames (self-report, "
            "wind, hourly-history, text, bcd)",
            "site.toml:31: point[5].name: \"e\" is also the name of the point at line 25 (one of "
            "them is for every station)"));
}

TEST(VhfhostPoints, CsvRowsAreOnePerItemQuotedWhereTheyMustBe) {
    vhfhost::FrameRecord record;
    record.storeId = 12;
    record.receivedMs = 1798185600123;
    record.frame = Frame("60066765", "text", {Item("PF5", 5)});
    record.frame.items[0].raw = {"a,\"b\""};
    record.frame.items.push_back(Item("TT", std::nan("")));
    record.labelled = true;
    record.labels.channelName = "north-1";
    record.labels.stationName = "gauge, upper";
    // One label for two items: the row of the second item, TT, must leave its point columns empty.
    record.labels.points.resize(1);
    record.labels.points[0] = vhfhost::PointLabel{"rain", "mm", 0.5};
    std::string csv;
    vhfhost::AppendCsvHeader(csv);
    vhfhost::AppendCsvRows(csv, record);
    // Both rows repeat the id and the frame's columns. The value column holds the point's 0.5 and
    // raw_value the item's 5; the NaN leaves its cell empty. Cells with a comma or a quote are
    // quoted, with inner quotes doubled, and rows end in CR LF.
    EXPECT_EQ(csv,
              "id,received,channel,channel_name,station,station_name,kind,timestamp,item,"
              "item_kind,point,unit,value,raw_value,raw_text,time\r\n"
              "12,2026-12-25T08:00:00.123Z,1,north-1,60066765,\"gauge, upper\",text,,PF5,,rain,"
              "mm,0.5,5,\"a,\"\"b\"\"\",\r\n"
              "12,2026-12-25T08:00:00.123Z,1,north-1,60066765,\"gauge, upper\",text,,TT,,,,,,,"
              "\r\n");
}

}  // namespace
