// `vhfhost frames`, the demo and the help of every subcommand, run as child processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "Fixture.h"
#include "VhfhostProcess.h"
#include "wire/Crc16.h"

namespace {

using ::testing::HasSubstr;
using vztest::VhfhostProcess;

// Runs the vhfhost program as a child process and judges it by its exit status, its standard
// output and its standard error. Expected frames are written as spaced hex, as text or as bytes,
// and the helpers bring them to the unspaced form the program prints. One table drives the
// generators through the same checks, with binary frames also tested for their own length and CRC.
// The remaining tests cover time stamps, refused arguments, help and a demo that is stopped once
// it has shown enough.
std::string Hex(const vztest::Bytes& bytes) {
    std::string text = vztest::ToHex(bytes);
    std::erase(text, ' ');
    return text;
}
// Goes through bytes and back, so the grouping in a literal does not matter: "7E 7E" and "7E7E"
// give the same text.
std::string Hex(const char* spaced) {
    return Hex(vztest::FromHex(spaced));
}
// The expected lines of the text generators stay readable this way: "ST" becomes "5354".
std::string TextHex(const std::string& text) {
    return Hex(vztest::ToBytes(text));
}

// A generated binary frame: its length byte and its closing CRC agree with its bytes.
void ExpectSoundBinaryFrame(const std::string& line, const std::string& context) {
    const vztest::Bytes b = vztest::FromHex(line);
    // Keeps the indexing below in range. Being fatal only in this helper, a failure returns to the
    // caller, which goes on with its next line.
    ASSERT_GE(b.size(), 10u) << context;
    EXPECT_EQ(Hex(vztest::Bytes(b.begin(), b.begin() + 3)), "7E7E7E") << context;
    // The fourth byte counts what follows it: a frame of 40 bytes carries 0x24, which is 36.
    EXPECT_EQ(b[3], b.size() - 4) << context;
    const std::uint16_t crc = wire::Crc16ArcBitwise(b.data(), b.size() - 2);
    // The CRC covers all but the last two bytes and is stored low byte first: a frame ending in BE
    // 02 holds 0x02BE.
    EXPECT_EQ(b[b.size() - 2] | (b[b.size() - 1] << 8), crc) << context;
}

// Rows are filled by position, so a new or moved field shifts the values in the whole table. An
// empty list means that check is left out for the row.
struct FramesCase {
    std::vector<std::string> args;  // after "frames"
    std::size_t lines;
    bool binary;                                              // every line a sound binary frame
    std::vector<std::pair<std::size_t, std::string>> exact;   // line index, whole hex
    std::vector<std::pair<std::size_t, std::string>> prefix;  // line index, leading hex
    std::vector<std::size_t> sizes;                           // byte counts of the first lines
};

// The 11 bytes given are padded with zeros to 69 before two of them are set. The length byte is
// 0x42, or 66, where the rule for sound frames would want 69 - 4 = 65, so the row for this frame
// leaves `binary` false.
std::string CodeBytes() {
    vztest::Bytes b = vztest::FromHex("7E 7E 7E 42 0A 00 0F 99 99 D9 40");
    b.resize(69, 0);
    b[44] = 1;
    b[55] = 1;
    return Hex(b);
}

// The loop adds the first ten of thirteen two-byte readings; 1345, 1345 and 1340 follow. Hex drops
// the spaces that only separate the groups.
std::string BcdSelfReport() {
    std::string hex = "CC5354FF60066765 CC4444FF0430 CC5454FF0900 CC5A31FF2245 CC504635FF";
    for (int i = 0; i < 10; ++i) {
        hex += "1355";
    }
    hex += "13451345 1340 CC5454FF0825 CC5A31FF2258 CC5331FF0128 CC4331FF0251 CC6A6D4E4E";
    return Hex(hex.c_str());
}

TEST(VhfhostFrames, EachGeneratorPrintsItsAppendsInHex) {
    // The byte after this start runs from 3C to 59 over the lines, 60 to 89, which fits the 30
    // lines expected. F9 is 249, the length byte of a frame of 253 bytes.
    const std::string hourHisStart = "7E7E7EF90105003C";
    // Rows that check time-dependent bytes pass --at, so the result does not hang on the current
    // time. The self row asks for 00:00:30 yet expects the stamp 00BF5F4A, which is 00:00:00 of
    // that day. The last row shows that zero calls is valid: no lines and exit status 0.
    const FramesCase cases[] = {
        {{"self1"},
         7,
         true,
         {{0, "7E7E7E240101002A00BF5F4A5400000000005300C3D5AC4352000000AA43F0FFE17A5C410000BE02"}},
         {{6, "7E7E7E240107002A00BF5F4A"}},
         {40, 40, 40, 40, 40, 40, 40}},
        {{"self", "--at", "2009-07-17 00:00:30"},
         1,
         true,
         {},
         {{0, "7E7E7E54010A002A00BF5F4A54000000C842530066E6F642"}},
         {88}},
        {{"wind1"},
         72,
         true,
         {{2, Hex("7E 7E 7E 60 01 0A 00 3A D8 84 79 47 3C 00 05 66 E6 F6 42 3C 00 07 85 EB F6 "
                  "42 3D 00 05 A4 F0 F6 42 3D 00 07 C3 F5 F6 42 3E 00 05 E2 FA F6 42 3E 00 07 "
                  "01 00 F7 42 3F 00 05 20 05 F7 42 3F 00 07 3F 0A F7 42 40 00 05 5E 0F F7 42 "
                  "40 00 07 7D 14 F7 42 41 00 05 9C 19 F7 42 41 00 07 BB 1E F7 42 00 00 72 D1")}},
         {},
         {154, 154, 100, 100}},
        {{"wind2", "--calls", "2", "--at", "2011-11-18 10:35:00"},
         8,
         true,
         {{6, Hex("7E 7E 7E 60 01 8D A0 3A D4 34 C6 4E 1F 00 00 00 00 34 43 1F 00 02 CD CC CC "
                  "3D 1F 00 05 00 00 35 43 20 00 00 00 00 20 41 20 00 02 CD CC CC 3D 20 00 05 "
                  "00 00 30 41 29 00 00 00 00 34 43 29 00 02 CD CC CC 3D 29 00 05 00 00 35 43 "
                  "2A 00 00 00 00 20 41 2A 00 02 CD CC CC 3D 2A 00 05 00 00 30 41 00 00 D5 B0")}},
         {{7, "7E7E7E60018EA03AD434C64E"}},
         {206, 206, 164, 164, 142, 142, 100, 100}},
        {{"hourhis", "--at", "2009-07-17 14:37:25"},
         30,
         true,
         {},
         {{0, hourHisStart + "3C0000"}, {29, hourHisStart + "590000"}},
         {253}},
        {{"code"}, 1, false, {{0, CodeBytes()}}, {}, {}},
        {{"kvsr-self"},
         1,
         false,
         {{0, TextHex("ST 60066765 DD 0428 TT 1500 Z1 2245 PF5 1355 1355 1355 1355 1355 1350 "
                      "1350 1350 1350 1345 1345 1345 1345 TT 1425 Z1 2258 S1 128 C1 251 keNN")}},
         {},
         {}},
        {{"kvsr-bd-self"}, 1, false, {{0, BcdSelfReport()}}, {}, {}},
        {{"kvsr-call", "--calls", "2"},
         2,
         false,
         {{0, TextHex("ST 60066765 DD 0428 TT 1522 Z1 2245 P0 155 S1 128 mkNN")},
          {1, TextHex("ST 60066765 DD 0428 TT 1522 Z1 2245 P0 155 S1 128 mkNN")}},
         {},
         {}},
        {{"kvsr-req-ch"}, 1, false, {{0, TextHex("ST 60066765 MD1 1 MD2 2 MD3 3 mfNN")}}, {}, {}},
        {{"kvsr-req-sensor-para"},
         1,
         false,
         {{0, TextHex("ST 60066765 ZA1 200 DZA1 60 baNN")}},
         {},
         {}},
        {{"kvsr-ack-modi-wbase"}, 1, false, {{0, TextHex("ST 12345678 ZJ1 0100 ioNN")}}, {}, {}},
        {{"kvsr-his-data"},
         1,
         false,
         {{0, TextHex("ST 11111111 DD 0810 TT 1500 Z15 1234 1235 1236 1237 1238 1239 1240 1241 "
                      "1242 1243 1244 1245 1246 haNN")}},
         {},
         {}},
        {{"kvsr-req-rain-para"}, 1, false, {{0, TextHex("ST 60066765 PF5 5 ceNN")}}, {}, {}},
        {{"kvsr-conf-rain-para"}, 1, false, {{0, TextHex("ST 60066765 PF5 hjNN")}}, {}, {}},
        {{"self", "--calls", "0"}, 0, true, {}, {}, {}},
    };
    for (const FramesCase& c : cases) {
        std::vector<std::string> args{"frames"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string name = ::testing::PrintToString(c.args);
        VhfhostProcess host(args);
        // Fatal, so a row that fails here or in the line count ends the test and the later rows
        // are not run.
        ASSERT_EQ(host.Wait(), 0) << name << "\n" << host.StderrText();
        const auto lines = host.StdoutLines();
        // This also guards the lookups below, which index the lines by the numbers in the table.
        ASSERT_EQ(lines.size(), c.lines) << name;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The whole line has to match: at least one byte, an even number of digits and upper
            // case only.
            EXPECT_THAT(lines[i], ::testing::MatchesRegex("([0-9A-F][0-9A-F])+")) << name;
            if (c.binary) {
                ExpectSoundBinaryFrame(lines[i], name + " line " + std::to_string(i));
            }
        }
        for (const auto& [i, hex] : c.exact) {
            EXPECT_EQ(lines[i], hex) << name << " line " << i;
        }
        for (const auto& [i, hex] : c.prefix) {
            EXPECT_THAT(lines[i], ::testing::StartsWith(hex)) << name << " line " << i;
        }
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // Two digits stand for each byte, so 40 bytes are 80 characters. Lines beyond the
            // listed sizes are not measured.
            EXPECT_EQ(lines[i].size(), 2 * c.sizes[i]) << name << " line " << i;
        }
        EXPECT_TRUE(host.StderrLines().empty()) << name << "\n" << host.StderrText();
    }
}

TEST(VhfhostFrames, HourlyHistoryRecordsEndOnTheMinuteOfTheClock) {
    // The time is one second short of the next minute, so rounding up or to the nearest minute
    // would show in the last record.
    VhfhostProcess host({"frames", "hourhis", "--channel", "3", "--at", "2009-07-17 00:00:59"});
    ASSERT_EQ(host.Wait(), 0) << host.StderrText();
    const auto lines = host.StdoutLines();
    ASSERT_EQ(lines.size(), 30u);
    // Byte 5 carries the channel number; the last record is stamped 00:00:00 (00 BF 5F 4A)
    // with 123.456, the first 58 seconds earlier.
    EXPECT_EQ(lines[0].substr(10, 2), "03");
    // Records start after 11 bytes, at digit 22, and take 8 bytes each: a time and a float, both
    // low byte first. C6BE5F4A is 0x4A5FBEC6, which is 0x3A or 58 below 0x4A5FBF00.
    EXPECT_EQ(lines[0].substr(22, 16), "C6BE5F4A79E9F642");
    // The thirtieth record is 29 steps of 16 digits further on. With 58 seconds over 29 steps, the
    // records average 2 seconds apart.
    EXPECT_EQ(lines[0].substr(22 + 29 * 16, 16), "00BF5F4A79E9F642");
}

TEST(VhfhostFrames, UnknownGeneratorOrTimeIsRefused) {
    // The name begins with the valid "self", so a lookup that accepted a mere beginning would fail
    // here.
    VhfhostProcess unknown({"frames", "selfish"});
    EXPECT_NE(unknown.Wait(), 0);
    EXPECT_THAT(unknown.StderrText(), HasSubstr("unknown generator \"selfish\""));
    EXPECT_THAT(unknown.StderrText(), HasSubstr("self, self1, wind1, wind2, hourhis, code, "
                                                "kvsr-self, kvsr-bd-self"));
    // Nothing may reach standard output, where a reader would take it for frames.
    EXPECT_TRUE(unknown.StdoutLines().empty());

    for (const char* at :
         {"2009-02-30 00:00:00", "2009-07-17", "yesterday", "2009-07-17 25:00:00"}) {
        // The generator is a valid one, so the refusal can only come from the time: a day not in
        // the calendar, a missing time of day, a plain word and an hour past 23.
        VhfhostProcess bad({"frames", "self", "--at", at});
        EXPECT_NE(bad.Wait(), 0) << at;
        EXPECT_THAT(bad.StderrText(), HasSubstr("--at")) << at;
    }
}

TEST(VhfhostHelp, EverySubcommandHasHelp) {
    for (const char* sub : {"demo", "run", "frames"}) {
        VhfhostProcess host({sub, "--help"});
        EXPECT_EQ(host.Wait(), 0) << sub;
        std::string text;
        for (const std::string& line : host.StdoutLines()) {
            text += line + "\n";
        }
        EXPECT_THAT(text, HasSubstr(std::string("Usage: ")));
        // The space in front keeps the name from matching the tail of a longer word.
        EXPECT_THAT(text, HasSubstr(std::string(" ") + sub + " [OPTIONS]"));
    }
    // Without a subcommand the program has to fail rather than pick a default.
    VhfhostProcess none({});
    EXPECT_NE(none.Wait(), 0);
}

TEST(VhfhostDemo, DecodesFramesOfEveryKindItRunsAndEndsWithASummary) {
    // The run lasts until every kind has come and the command was written, however slow the
    // machine, and then is stopped.
    VhfhostProcess demo({"demo", "--seconds", "600"});
    const std::set<std::string> allKinds{"self-report", "wind", "hourly-history", "text", "bcd"};
    std::set<std::string> kinds;
    std::set<int> channels;
    std::set<std::string> protocols;
    ASSERT_TRUE(demo.WaitStdout(
        [&](const std::string& line) {
            // Lines read while waiting must be valid JSON, as parse throws on anything else.
            const nlohmann::json frame = nlohmann::json::parse(line);
            kinds.insert(frame["kind"]);
            channels.insert(frame["channel"].get<int>());
            protocols.insert(frame["protocol"]);
            // The kinds are compared as whole sets, so a kind that is not listed also keeps this
            // from becoming true and the wait runs out. Repeated frames change nothing.
            return kinds == allKinds && channels.size() == 3;
        },
        std::chrono::seconds(60)))
        << demo.StderrText();
    ASSERT_TRUE(demo.WaitStderr(
        [](const std::string& line) { return line == "[ch 1] command 2,20,2 demo command"; },
        std::chrono::seconds(60)));
    // Status 0 after SIGTERM means the program handled the signal and ended in its own way; being
    // killed by it would not do. The standard error is read only afterwards, so that the summary
    // is in it.
    ASSERT_EQ(demo.Stop(SIGTERM, std::chrono::seconds(20)), 0) << demo.StderrText();
    // The wait only asked for three different channels; this settles which three.
    EXPECT_EQ(channels, (std::set<int>{1, 2, 3}));
    EXPECT_EQ(protocols, (std::set<std::string>{"BIN", "TEXT"}));

    const std::string err = demo.StderrText();
    EXPECT_THAT(err, HasSubstr("[ch 1] radio 1,0,2 send wakeup stream"));
    EXPECT_THAT(err, HasSubstr("[ch 1] command 2,20,2 demo command"));
    EXPECT_THAT(err, HasSubstr("demo summary after"));
    // Clean traffic: the text frames BIN leaves to TEXT are no rejections of BIN's.
    EXPECT_THAT(err, HasSubstr("rejected bytes BIN   no-sync 0, bad-length 0, bad-crc 0, "
                               "bad-format 0"));
    // The two spaces after TEXT and three after BIN line the columns up and are part of the match.
    EXPECT_THAT(err, HasSubstr("rejected bytes TEXT  no-sync 0, bad-length 0, bad-crc 0, "
                               "bad-format 0"));
}

}  // namespace
