// The host program's output: GBK message texts on a UTF-8 terminal, decoded frames as
// JSON, and the lines typed on its standard input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "Fixture.h"
#include "apps/vhfhost/Console.h"
#include "apps/vhfhost/Encoding.h"
#include "apps/vhfhost/Output.h"

namespace {

using vhfhost::GbkToUtf8;

struct GbkCase {
    std::string gbk;
    std::string utf8;
};

TEST(VhfhostEncoding, GbkBecomesUtf8AndBadBytesAreShownEscaped) {
    // Two inputs need care when edited. A hex escape swallows every hex digit after it, so "a\xFF"
    // and "b" are separate literals; joined, the b would become part of the escape. The text with
    // a zero byte is built with its length of 3, because a plain C string would end after the x.
    // In the case with a stray lead byte, only that byte is escaped: the space after it stays and
    // the next pair still decodes.
    const GbkCase cases[] = {
        {"send wakeup stream", "send wakeup stream"},
        // "...失败!" as the module stores it.
        {"\x2E\x2E\x2E\xCA\xA7\xB0\xDC\x21", "...\xE5\xA4\xB1\xE8\xB4\xA5!"},
        // The channel type's label.
        {"\xCC\xD8\xB8\xDF\xC6\xB5\xD0\xC5\xB5\xC0",
         "\xE7\x89\xB9\xE9\xAB\x98\xE9\xA2\x91\xE4\xBF\xA1\xE9\x81\x93"},
        {"a\xFF"
         "b",
         "a\\xFFb"},                                 // never a GBK byte
        {"ok\xCA", "ok\\xCA"},                       // lead byte cut off at the end
        {"\xCA\x20\xCA\xA7", "\\xCA \xE5\xA4\xB1"},  // lead byte without its trail
        {"\x80", "\xE2\x82\xAC"},                    // the euro sign of the GBK code page
        {std::string("x\0y", 3), std::string("x\0y", 3)},
    };
    for (const GbkCase& c : cases) {
        // The input is shown as hex on failure, since raw GBK bytes would be unreadable on a UTF-8
        // terminal.
        EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8) << vztest::ToHex(vztest::ToBytes(c.gbk));
    }
}

TEST(VhfhostEncoding, TypedUtf8BecomesGbk) {
    std::string gbk;
    ASSERT_TRUE(vhfhost::Utf8ToGbk("\xE5\xA4\xB1\xE8\xB4\xA5 ok", gbk));
    EXPECT_EQ(gbk, "\xCA\xA7\xB0\xDC ok");
    // Filled beforehand to show that a refused conversion leaves the caller's string alone. The
    // input, C3, is a lead byte with no continuation byte after it.
    gbk = "kept";
    EXPECT_FALSE(vhfhost::Utf8ToGbk("\xC3", gbk));  // not UTF-8
    EXPECT_EQ(gbk, "kept");
}

TEST(VhfhostOutput, MessageLineCarriesChannelAndTheThreeIntegers) {
    // The text goes in as GBK and must come out as UTF-8, behind the channel number and the
    // integers in argument order.
    EXPECT_EQ(vhfhost::MessageLine(3, 2, 17, 2, "\xCA\xA7\xB0\xDC"),
              "[ch 3] 2,17,2 \xE5\xA4\xB1\xE8\xB4\xA5");
}

TEST(VhfhostOutput, NumbersAreShownAsTheFrameHeldThem) {
    // Widening 123.45f to double gives about 123.44999695, so the shorter text must be found by
    // seeing that the value is exactly a float. The 0.1 below is not, and keeps its digits as a
    // double. Whole numbers come out without a decimal point.
    EXPECT_EQ(vhfhost::JsonNumber(static_cast<double>(123.45f)).dump(), "123.45");
    EXPECT_EQ(vhfhost::JsonNumber(static_cast<double>(-1.954f)).dump(), "-1.954");
    EXPECT_EQ(vhfhost::JsonNumber(100.0).dump(), "100");
    EXPECT_EQ(vhfhost::JsonNumber(60066765.0).dump(), "60066765");
    EXPECT_EQ(vhfhost::JsonNumber(0.1).dump(), "0.1");  // a double stays a double
}

TEST(VhfhostOutput, BinaryFrameAsJson) {
    // The JSON times are local, so the zone is fixed here. POSIX zone strings count westward,
    // which makes CST-8 eight hours ahead of UTC.
    vztest::ScopedTimeZone zone("CST-8");
    hostproto::DecodedFrame frame;
    frame.channel = 2;
    frame.protocol = "BIN";
    frame.station = "10";
    frame.kind = "hourly-history";
    // Comes out as the decimal number 60, whereas the item's id is a string and keeps its 0x3C
    // form.
    frame.function = 0x3C;
    frame.timestamp = 1247760000;  // 2009-07-17 00:00:00 in UTC+8
    frame.sequence = 60;
    hostproto::DecodedItem item;
    item.id = "0x3C";
    item.values = {static_cast<double>(123.456f)};
    // 58 seconds before midnight falls on the previous day, at 23:59:02.
    item.time = 1247760000 - 58;
    frame.items.push_back(item);
    // This item sets kind and longItem but no time, the first one the reverse; the expected JSON
    // holds just the keys that were set.
    hostproto::DecodedItem wind;
    wind.id = "0x0B";
    wind.kind = 2;
    wind.longItem = true;
    wind.values = {0.5};
    frame.items.push_back(wind);
    frame.bytes = {0x7E, 0x7E, 0x0A};
    EXPECT_EQ(vhfhost::FrameToJson(frame).dump(),
              R"({"channel":2,"protocol":"BIN","station":"10","kind":"hourly-history",)"
              R"("function":60,"timestamp":"2009-07-17T00:00:00","sequence":60,"items":[)"
              R"({"id":"0x3C","time":"2009-07-16T23:59:02","values":[123.456]},)"
              R"({"id":"0x0B","kind":2,"long":true,"values":[0.5]}],"hex":"7E7E0A"})");
}

// Function, timestamp and sequence are left unset and must be missing from the JSON, while an
// empty values list and an empty hex string are still written.
TEST(VhfhostOutput, TextFrameAsJsonKeepsTheRawValues) {
    hostproto::DecodedFrame frame;
    frame.channel = 1;
    frame.protocol = "TEXT";
    frame.station = "60066765";
    frame.kind = "text";
    hostproto::DecodedItem item;
    item.id = "DD";
    item.values = {428};
    item.raw = {"0428"};
    frame.items.push_back(item);
    hostproto::DecodedItem bare;
    bare.id = "PF5";
    frame.items.push_back(bare);
    EXPECT_EQ(vhfhost::FrameToJson(frame).dump(),
              R"({"channel":1,"protocol":"TEXT","station":"60066765","kind":"text","items":[)"
              R"({"id":"DD","values":[428],"raw":["0428"]},{"id":"PF5","values":[]}],"hex":""})");
    // The text form prefers the raw value, so DD shows 0428 with its leading zero and not 428. An
    // item without values keeps its name and equals sign.
    EXPECT_EQ(vhfhost::FrameToText(frame), "ch1 TEXT text station 60066765: DD=0428 PF5=");
}

// One typed line and what parsing it must give. When ok is false, the fields after it are not
// compared.
struct ConsoleCase {
    const char* line;
    bool ok;
    vhfhost::ConsoleCommand::Kind kind;
    int rtu;
    const char* hex;
    const char* text;
};

TEST(VhfhostConsole, LinesTypedOnStdin) {
    using Kind = vhfhost::ConsoleCommand::Kind;
    // Blank lines are accepted as Nothing, not refused. In the second send, the outer blanks and
    // the carriage return go, but the double space inside the text stays. ABC is refused for its
    // odd number of hex digits.
    const ConsoleCase cases[] = {
        {"send 7 A1b2C3", true, Kind::Send, 7, "A1 B2 C3", ""},
        {"  send 60066765 7e7e01  read the  gauge \r", true, Kind::Send, 60066765, "7E 7E 01",
         "read the  gauge"},
        {"", true, Kind::Nothing, 0, "", ""},
        {"   ", true, Kind::Nothing, 0, "", ""},
        {"quit", true, Kind::Quit, 0, "", ""},
        {"help", true, Kind::Help, 0, "", ""},
        {"send", false, Kind::Nothing, 0, "", ""},
        {"send x 00", false, Kind::Nothing, 0, "", ""},
        {"send -1 00", false, Kind::Nothing, 0, "", ""},
        {"send 7", false, Kind::Nothing, 0, "", ""},
        {"send 7 ABC", false, Kind::Nothing, 0, "", ""},
        {"send 7 ZZ", false, Kind::Nothing, 0, "", ""},
        {"launch 7 00", false, Kind::Nothing, 0, "", ""},
    };
    for (const ConsoleCase& c : cases) {
        // Made anew for each case, so that nothing parsed from an earlier line can satisfy a later
        // check.
        vhfhost::ConsoleCommand command;
        std::string error;
        EXPECT_EQ(vhfhost::ParseConsoleLine(c.line, command, error), c.ok) << c.line;
        if (!c.ok) {
            // A refused line must also give a reason.
            EXPECT_FALSE(error.empty()) << c.line;
            continue;
        }
        EXPECT_EQ(command.kind, c.kind) << c.line;
        EXPECT_EQ(command.rtu, c.rtu) << c.line;
        EXPECT_EQ(vztest::ToHex(command.bytes), c.hex) << c.line;
        EXPECT_EQ(command.text, c.text) << c.line;
    }
}

TEST(VhfhostConsole, InputIsCutIntoLines) {
    using Next = vhfhost::LineBuffer::Next;
    vhfhost::LineBuffer lines;
    std::string line;
    lines.Append("send 1 0");
    // Without a newline the piece is held back, and the next Append completes it to "send 1 00".
    EXPECT_EQ(lines.Take(line), Next::None);
    lines.Append("0\nquit\n\nhel");
    ASSERT_EQ(lines.Take(line), Next::Line);
    EXPECT_EQ(line, "send 1 00");
    ASSERT_EQ(lines.Take(line), Next::Line);
    EXPECT_EQ(line, "quit");
    ASSERT_EQ(lines.Take(line), Next::Line);
    // An empty line is still a Line, distinct from None, which means that no complete line is
    // waiting.
    EXPECT_EQ(line, "");
    EXPECT_EQ(lines.Take(line), Next::None);
    // The unfinished tail stays available through Rest.
    EXPECT_EQ(lines.Rest(), "hel");
}

TEST(VhfhostConsole, LineOverTheBoundIsRefusedOnceAndTheNextLineIsTaken) {
    using Next = vhfhost::LineBuffer::Next;
    vhfhost::LineBuffer lines;
    std::string line;
    // Exactly the bound passes; one byte more is refused as soon as it comes, in pieces.
    lines.Append(std::string(vhfhost::kMaxConsoleLine, 'a') + "\n");
    ASSERT_EQ(lines.Take(line), Next::Line);
    EXPECT_EQ(line.size(), vhfhost::kMaxConsoleLine);
    lines.Append(std::string(vhfhost::kMaxConsoleLine, 'b'));
    // Exactly the bound without a newline is not yet too long, as the newline may still follow.
    EXPECT_EQ(lines.Take(line), Next::None);
    lines.Append("b");
    EXPECT_EQ(lines.Take(line), Next::TooLong);
    // A further 262144 bytes of the same line must not bring a second TooLong.
    for (int i = 0; i < 64; ++i) {
        lines.Append(std::string(4096, 'c'));
    }
    EXPECT_EQ(lines.Take(line), Next::None);
    // The first newline ends the refused line, whose remaining "ccc" is dropped; quit is then
    // taken as usual.
    lines.Append("ccc\nquit\n");
    ASSERT_EQ(lines.Take(line), Next::Line);
    EXPECT_EQ(line, "quit");
    EXPECT_EQ(lines.Take(line), Next::None);
}

}  // namespace
