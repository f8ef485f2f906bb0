// The host program's output: GBK message texts on a UTF-8 terminal, decoded frames as
// JSON, and the lines typed on its standard input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "apps/vhfhost/format/Encoding.h"
#include "apps/vhfhost/format/FrameJson.h"
#include "apps/vhfhost/format/NumberText.h"
#include "apps/vhfhost/format/ThreadCache.h"
#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/run/Console.h"

namespace {

using vhfhost::GbkToUtf8;

// The zone for the test's time, with the formatter's cached offsets forgotten.
class FormatZone {
public:
    explicit FormatZone(const char* tz) : m_zone(tz) { vhfhost::ForgetZoneOffsets(); }
    ~FormatZone() { vhfhost::ForgetZoneOffsets(); }
    FormatZone(const FormatZone&) = delete;
    FormatZone& operator=(const FormatZone&) = delete;

private:
    vztest::ScopedTimeZone m_zone;
};

std::string Json(const hostproto::DecodedFrame& frame, std::int64_t receivedMs = 0) {
    vhfhost::FrameRecord record;
    record.frame = frame;
    record.receivedMs = receivedMs;
    std::string text;
    vhfhost::AppendFrameJson(text, record);
    return text;
}

std::string Number(double value) {
    std::string text;
    vhfhost::AppendJsonNumber(text, value);
    return text;
}

// The formatter the output had before, built on nlohmann::json, with the zone's offset
// and the time of receipt added: what the fast one must print byte for byte.
nlohmann::ordered_json ReferenceNumber(double value) {
    if (!std::isfinite(value)) {
        return nullptr;
    }
    char buffer[64];
    if (std::trunc(value) == value && std::fabs(value) < 9.0e15) {
        return static_cast<long long>(value);
    }
    const float single = static_cast<float>(value);
    const auto [end, ec] = static_cast<double>(single) == value
                               ? std::to_chars(buffer, buffer + sizeof buffer, single)
                               : std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string text(buffer, end);
    if (text.find_first_of(".e") == std::string::npos && std::fabs(value) < 9.2e18) {
        // A whole number written out: read back with strtoll, which held a value beyond
        // 64 bits at the largest integer; such a value is now shown as a double.
        return std::strtoll(text.c_str(), nullptr, 10);
    }
    return std::strtod(text.c_str(), nullptr);
}

// Whether `text` agrees with the earlier formatter's `reference`: the same text, or, where
// the reference's digits were not the shortest (nlohmann::json's method misses them for
// about one value in a thousand), text no longer than it that reads back as the same value.
bool AgreesWithReference(const std::string& text, const std::string& reference) {
    if (text == reference) {
        return true;
    }
    return text.size() <= reference.size() &&
           (text.find('e') == std::string::npos) == (reference.find('e') == std::string::npos) &&
           std::strtod(text.c_str(), nullptr) == std::strtod(reference.c_str(), nullptr);
}

std::string ReferenceTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[40];
    std::string text(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S%z", &tm));
    return text.insert(text.size() - 2, ":");
}

std::string ReferenceReceived(std::int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    std::string text(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm));
    std::snprintf(buffer, sizeof buffer, ".%03dZ", static_cast<int>(ms % 1000));
    return text + buffer;
}

std::string ReferenceJson(const hostproto::DecodedFrame& frame, std::int64_t receivedMs) {
    nlohmann::ordered_json j;
    j["channel"] = frame.channel;
    j["protocol"] = frame.protocol;
    j["station"] = frame.station;
    j["kind"] = frame.kind;
    if (frame.function) {
        j["function"] = *frame.function;
    }
    if (frame.timestamp) {
        j["timestamp"] = ReferenceTime(*frame.timestamp);
    }
    if (frame.sequence) {
        j["sequence"] = *frame.sequence;
    }
    j["received"] = ReferenceReceived(receivedMs);
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const hostproto::DecodedItem& item : frame.items) {
        nlohmann::ordered_json i;
        i["id"] = item.id;
        if (item.kind) {
            i["kind"] = *item.kind;
        }
        if (item.longItem) {
            i["long"] = true;
        }
        if (item.time) {
            i["time"] = ReferenceTime(*item.time);
        }
        nlohmann::ordered_json values = nlohmann::ordered_json::array();
        for (double v : item.values) {
            values.push_back(ReferenceNumber(v));
        }
        i["values"] = std::move(values);
        if (!item.raw.empty()) {
            i["raw"] = item.raw;
        }
        items.push_back(std::move(i));
    }
    j["items"] = std::move(items);
    j["hex"] = vhfhost::Hex(frame.bytes);
    return j.dump();
}

struct GbkCase {
    std::string gbk;
    std::string utf8;
};

TEST(VhfhostEncoding, GbkBecomesUtf8AndBadBytesAreShownEscaped) {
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
        EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8) << vztest::ToHex(vztest::ToBytes(c.gbk));
    }
}

TEST(VhfhostEncoding, TypedUtf8BecomesGbk) {
    std::string gbk;
    ASSERT_TRUE(vhfhost::Utf8ToGbk("\xE5\xA4\xB1\xE8\xB4\xA5 ok", gbk));
    EXPECT_EQ(gbk, "\xCA\xA7\xB0\xDC ok");
    gbk = "kept";
    EXPECT_FALSE(vhfhost::Utf8ToGbk("\xC3", gbk));  // not UTF-8
    EXPECT_EQ(gbk, "kept");
}

TEST(VhfhostOutput, MessageLineCarriesChannelKindAndTheThreeIntegers) {
    EXPECT_EQ(vhfhost::MessageLine(3, 2, 17, 2, "\xCA\xA7\xB0\xDC"),
              "[ch 3] command 2,17,2 \xE5\xA4\xB1\xE8\xB4\xA5");
    // Each class in its word, whatever the text; integers of no known class are "other".
    const struct {
        int a, b, c;
        const char* line;
    } kinds[] = {{1, 0, 2, "[ch 1] radio 1,0,2 x"},  {2, 0, 2, "[ch 1] command 2,0,2 x"},
                 {2, 0, 0, "[ch 1] relay 2,0,0 x"},  {0, 1, 1, "[ch 1] port 0,1,1 x"},
                 {1, 5, 2, "[ch 1] other 1,5,2 x"},  {2, 3, 0, "[ch 1] other 2,3,0 x"},
                 {-1, 0, 0, "[ch 1] other -1,0,0 x"}};
    for (const auto& k : kinds) {
        EXPECT_EQ(vhfhost::MessageLine(1, k.a, k.b, k.c, "x"), k.line);
    }
}

// The module hands over a long text whole; the line the host writes is bounded, never
// splits a character and still says that the write failed.
TEST(VhfhostOutput, LongMessageTextsAreShortenedByTheHost) {
    using vhfhost::ShortenLine;
    EXPECT_EQ(ShortenLine("short", 8), "short");
    EXPECT_EQ(ShortenLine("12345678", 8), "12345678");
    EXPECT_EQ(ShortenLine("123456789", 8), "12345678 \xE2\x80\xA6 (9 bytes)");
    // A space near the cut is preferred; one far back is not.
    EXPECT_EQ(ShortenLine("abcdef gh ij", 8), "abcdef \xE2\x80\xA6 (12 bytes)");
    EXPECT_EQ(ShortenLine("a bcdefghij", 8), "a bcdefg \xE2\x80\xA6 (11 bytes)");
    // "失败" is two 3-byte characters: a cut inside the second keeps only the first.
    EXPECT_EQ(ShortenLine("\xE5\xA4\xB1\xE8\xB4\xA5", 5), "\xE5\xA4\xB1 \xE2\x80\xA6 (6 bytes)");

    const std::string prose(2000, 'x');
    const std::string line = vhfhost::MessageLine(1, 1, 0, 2, prose + "...\xCA\xA7\xB0\xDC!");
    EXPECT_LT(line.size(), vhfhost::kLongestMessageText + 64);
    EXPECT_TRUE(line.ends_with("(2010 bytes) (write failed)")) << line;
}

TEST(VhfhostOutput, NumbersAreShownAsTheFrameHeldThem) {
    const std::pair<double, const char*> cases[] = {
        {static_cast<double>(123.45f), "123.45"},
        {static_cast<double>(-1.954f), "-1.954"},
        {100.0, "100"},
        {60066765.0, "60066765"},
        {-0.0, "0"},
        {0.1, "0.1"},  // a double stays a double
        {static_cast<double>(1e-5f), "1e-05"},
        {static_cast<double>(0.00012f), "0.00012"},
        {1234567890123.5, "1234567890123.5"},
        {static_cast<double>(1.5e16f), "1.5e+16"},
        {static_cast<double>(-2.5e-30f), "-2.5e-30"},
        {1e300, "1e+300"},
        {1e-7, "1e-07"},
        {0.0001, "0.0001"},
        {123456789.0, "123456789"},
        {static_cast<double>(123456789.0f), "123456792"},
        {1e21, "1e+21"},
        {1e22, "1e+22"},
        {9000000000000001.0, "9000000000000001"},
        // The earlier formatter wrote 1.0000637000000001: its digits were not always the
        // shortest.
        {static_cast<double>(1.0000637f), "1.0000637"},
        {static_cast<double>(std::numeric_limits<float>::denorm_min()), "1e-45"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {static_cast<double>(std::numeric_limits<float>::max()), "3.4028235e+38"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::nan(""), "null"},
        {-HUGE_VAL, "null"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(Number(value), text) << value;
        EXPECT_PRED2(AgreesWithReference, Number(value), ReferenceNumber(value).dump());
    }
}

TEST(VhfhostOutput, NumbersMatchTheEarlierFormatterOverRandomFloatsAndDoubles) {
    std::mt19937_64 random(20090717);
    int differ = 0;
    for (int i = 0; i < 300000 && differ < 5; ++i) {
        const std::uint64_t bits = random();
        const double value =
            i % 3 == 0
                ? std::bit_cast<double>(bits)
                : static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
        const std::string expected = ReferenceNumber(value).dump();
        if (!AgreesWithReference(Number(value), expected)) {
            ++differ;
            ADD_FAILURE() << std::hexfloat << value << ": " << Number(value) << " != " << expected;
        }
    }
}

// A thread keeps a formatting table only once it formats often; a thread that formats now
// and then holds none.
TEST(VhfhostOutput, AThreadGetsItsTableOnlyOnceItIsBusy) {
    struct Table {
        int value = 0;
    };
    std::thread([] {
        for (unsigned i = 1; i < vhfhost::kBusyCalls; ++i) {
            ASSERT_EQ(vhfhost::ThreadCache<Table>(), nullptr) << i;
        }
        Table* table = nullptr;
        for (unsigned i = 0; i < 2 * vhfhost::kBusyCalls && table == nullptr; ++i) {
            table = vhfhost::ThreadCache<Table>();
        }
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(vhfhost::ThreadCache<Table>(), table);
    }).join();
    EXPECT_EQ(vhfhost::ThreadCache<Table>(), nullptr);  // this thread's own, not yet made
}

std::string DoubleText(double value) {
    char buf[vhfhost::kDoubleTextRoom];
    return {buf, vhfhost::WriteDoubleText(buf, value)};
}

// The layout of any double, including the whole numbers and zeros that the frame numbers
// show as integers, against nlohmann::json's: doubles from random bits, widened floats and
// short decimals around the edges of fixed notation.
TEST(VhfhostOutput, DoubleTextIsLaidOutAsNlohmannJsonLaysItOut) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {1e14, "100000000000000.0"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1e+15"},
        {1234567890123456.0, "1.234567890123456e+15"},
        {0.001, "0.001"},
        {-0.00012345, "-0.00012345"},
        {0.00001, "1e-05"},
        {1.5e-100, "1.5e-100"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(DoubleText(value), text);
        EXPECT_PRED2(AgreesWithReference, DoubleText(value), nlohmann::json(value).dump());
    }
    std::mt19937_64 random(1247760000);
    int differ = 0;
    for (int i = 0; i < 300000 && differ < 5; ++i) {
        const std::uint64_t bits = random();
        double value = 0;
        switch (i % 3) {
            case 0:
                value = std::bit_cast<double>(bits);
                break;
            case 1:
                value = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
                break;
            default:
                value = static_cast<double>(bits % 100000000000000000ULL) *
                        std::pow(10.0, static_cast<int>((bits >> 57) % 48) - 40);
                break;
        }
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string expected = nlohmann::json(value).dump();
        if (!AgreesWithReference(DoubleText(value), expected)) {
            ++differ;
            ADD_FAILURE() << std::hexfloat << value << ": " << DoubleText(value)
                          << " != " << expected;
        }
    }
}

TEST(VhfhostOutput, FramesMatchTheReferenceFormatterInZonesWithAndWithoutSummerTime) {
    std::mt19937_64 random(1247760000);
    for (const char* tz :
         {"CST-8", "UTC0", "Europe/Berlin", "America/St_Johns", "Asia/Kathmandu"}) {
        const FormatZone zone(tz);
        for (int n = 0; n < 500; ++n) {
            hostproto::DecodedFrame frame;
            frame.channel = static_cast<int>(random() % 70);
            frame.protocol = n % 2 ? "BIN" : "TEXT";
            frame.station = std::to_string(random() % 100000000);
            frame.kind = n % 3 ? "wind" : "hourly-history";
            if (n % 4 != 0) {
                frame.function = static_cast<int>(random() % 256);
                frame.sequence = static_cast<int>(random() % 65536);
                // 1970 to 2106, the range of the frames' 32-bit times.
                frame.timestamp = static_cast<std::time_t>(random() % 4294967296ULL);
            }
            for (std::uint64_t i = 0, items = random() % 20; i < items; ++i) {
                hostproto::DecodedItem& item = frame.items.emplace_back();
                item.id = "0x" + std::to_string(random() % 256);
                if (i % 3 == 0) {
                    item.kind = static_cast<int>(random() % 8);
                }
                item.longItem = i % 5 == 1;
                if (i % 2 == 0 && frame.timestamp) {
                    item.time = *frame.timestamp - static_cast<std::time_t>(random() % 86400);
                }
                for (std::uint64_t v = 0, values = random() % 3; v < values; ++v) {
                    const auto bits = static_cast<std::uint32_t>(random());
                    item.values.push_back(v == 0 ? static_cast<double>(std::bit_cast<float>(bits))
                                                 : static_cast<double>(bits % 100000) / 100.0);
                }
                if (i % 4 == 3) {
                    item.raw.push_back(std::to_string(random() % 10000));
                }
            }
            frame.bytes.resize(random() % 64);
            for (std::uint8_t& b : frame.bytes) {
                b = static_cast<std::uint8_t>(random());
            }
            // 2001 to 2106.
            const auto received =
                static_cast<std::int64_t>(1000000000000ULL + random() % 3294967296000ULL);
            // Compared as documents: the numbers' texts are checked above.
            const std::string text = Json(frame, received);
            ASSERT_EQ(nlohmann::ordered_json::parse(text),
                      nlohmann::ordered_json::parse(ReferenceJson(frame, received)))
                << tz << ": " << text;
        }
    }
}

TEST(VhfhostOutput, BinaryFrameAsJson) {
    const FormatZone zone("CST-8");
    hostproto::DecodedFrame frame;
    frame.channel = 2;
    frame.protocol = "BIN";
    frame.station = "10";
    frame.kind = "hourly-history";
    frame.function = 0x3C;
    frame.timestamp = 1247760000;  // 2009-07-17 00:00:00 in UTC+8
    frame.sequence = 60;
    hostproto::DecodedItem item;
    item.id = "0x3C";
    item.values = {static_cast<double>(123.456f)};
    item.time = 1247760000 - 58;
    frame.items.push_back(item);
    hostproto::DecodedItem wind;
    wind.id = "0x0B";
    wind.kind = 2;
    wind.longItem = true;
    wind.values = {0.5};
    frame.items.push_back(wind);
    frame.bytes = {0x7E, 0x7E, 0x0A};
    EXPECT_EQ(Json(frame, 1247760000123),
              R"({"channel":2,"protocol":"BIN","station":"10","kind":"hourly-history",)"
              R"("function":60,"timestamp":"2009-07-17T00:00:00+08:00","sequence":60,)"
              R"("received":"2009-07-16T16:00:00.123Z","items":[)"
              R"({"id":"0x3C","time":"2009-07-16T23:59:02+08:00","values":[123.456]},)"
              R"({"id":"0x0B","kind":2,"long":true,"values":[0.5]}],"hex":"7E7E0A"})");
}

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
    EXPECT_EQ(Json(frame, 1782000000005),
              R"({"channel":1,"protocol":"TEXT","station":"60066765","kind":"text",)"
              R"("received":"2026-06-21T00:00:00.005Z","items":[)"
              R"({"id":"DD","values":[428],"raw":["0428"]},{"id":"PF5","values":[]}],"hex":""})");
    EXPECT_EQ(vhfhost::FrameToText(frame, 1782000000005),
              "2026-06-21T00:00:00.005Z ch1 TEXT text station 60066765: DD=0428 PF5=");
}

// Text that came off the radio may hold what JSON must escape; everything else (bytes above
// 0x7F included) is written as it came.
TEST(VhfhostOutput, FrameTextThatNeedsEscapesIsEscaped) {
    const std::pair<std::string, const char*> cases[] = {
        {"6006\"765", R"("6006\"765")"},
        {"a\\b", R"("a\\b")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1F", 3), R"("\u0000\u0001\u001F")"},
        {"\x7F\xC3\xA9\xFF/", "\"\x7F\xC3\xA9\xFF/\""},
    };
    for (const auto& [text, json] : cases) {
        hostproto::DecodedFrame frame;
        frame.channel = 1;
        frame.protocol = "TEXT";
        frame.station = text;
        frame.kind = "text";
        hostproto::DecodedItem& item = frame.items.emplace_back();
        item.id = text;
        item.values = {1};
        item.raw = {"1", text};
        const std::string j(json);
        EXPECT_EQ(Json(frame, 1782000000005),
                  R"({"channel":1,"protocol":"TEXT","station":)" + j +
                      R"(,"kind":"text","received":"2026-06-21T00:00:00.005Z","items":[{"id":)" +
                      j + R"(,"values":[1],"raw":["1",)" + j + R"(]}],"hex":""})")
            << json;
    }
}

// Chunks of lines into a pipe that fills again and again, its reader slower than the
// writer: every write that takes part of a chunk (or of several) goes on where it ended,
// whether a write that does not wait stopped there or one that waits.
TEST(VhfhostOutput, FrameChunksReachAFullPipeWholeAndInOrder) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);  // the reader's end blocks
    std::FILE* out = fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    std::vector<std::string> chunks;
    std::vector<std::size_t> ends;
    std::string expected;
    std::mt19937 random(1247760000);
    for (int c = 0; c < 300; ++c) {
        std::string& chunk = chunks.emplace_back();
        for (std::uint32_t i = 0, lines = random() % 12; i < lines; ++i) {  // some are empty
            chunk += std::to_string(ends.size()) + ":" + std::string(random() % 9000, 'x') + "\n";
            ends.push_back(expected.size() + chunk.size());
        }
        expected += chunk;
    }
    std::string got;
    std::thread reader([&] {
        char buffer[3000];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
            got.append(buffer, static_cast<std::size_t>(n));
            if (got.size() % 7 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    });
    {
        vhfhost::Output output(out, stderr);
        // Writes that do not wait, each from where the last one stopped, until the pipe
        // is full; then one that waits for the rest.
        vhfhost::Output::FramesProgress progress;
        for (int i = 0; i < 20 && progress.done < expected.size(); ++i) {
            const std::size_t from = progress.done;
            progress = output.WriteFrames(chunks, ends, from, false);
            ASSERT_FALSE(progress.gaveUp);
            ASSERT_GE(progress.done, from);
        }
        ASSERT_LT(progress.done, expected.size());
        progress = output.WriteFrames(chunks, ends, progress.done, true);
        EXPECT_FALSE(progress.gaveUp);
        EXPECT_EQ(progress.done, expected.size());
        EXPECT_EQ(output.FramesWritten(), ends.size());
    }
    std::fclose(out);
    reader.join();
    ASSERT_GT(expected.size(), 3U << 20);  // three times what the pipe holds
    EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
}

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
        vhfhost::ConsoleCommand command;
        std::string error;
        EXPECT_EQ(vhfhost::ParseConsoleLine(c.line, command, error), c.ok) << c.line;
        if (!c.ok) {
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
    EXPECT_EQ(lines.Take(line), Next::None);
    lines.Append("0\nquit\n\nhel");
    ASSERT_EQ(lines.Take(line), Next::Line);
    EXPECT_EQ(line, "send 1 00");
    ASSERT_EQ(lines.Take(line), Next::Line);
    EXPECT_EQ(line, "quit");
    ASSERT_EQ(lines.Take(line), Next::Line);
    EXPECT_EQ(line, "");
    EXPECT_EQ(lines.Take(line), Next::None);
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
    EXPECT_EQ(lines.Take(line), Next::None);
    lines.Append("b");
    EXPECT_EQ(lines.Take(line), Next::TooLong);
    for (int i = 0; i < 64; ++i) {
        lines.Append(std::string(4096, 'c'));
    }
    EXPECT_EQ(lines.Take(line), Next::None);
    lines.Append("ccc\nquit\n");
    ASSERT_EQ(lines.Take(line), Next::Line);
    EXPECT_EQ(line, "quit");
    EXPECT_EQ(lines.Take(line), Next::None);
}

// A 64 MiB line read as stdin is read, 4 KiB at a time: what the buffer holds never
// passes the bound (and the growth of one line's storage).
TEST(VhfhostConsole, AnEndlessLineHoldsNoMoreThanTheBound) {
    using Next = vhfhost::LineBuffer::Next;
    vhfhost::LineBuffer lines;
    std::string line;
    const std::string chunk(4096, 'x');
    std::size_t most = 0;
    int refused = 0;
    for (int i = 0; i < 64 * 256; ++i) {
        lines.Append(chunk);
        for (Next next; (next = lines.Take(line)) != Next::None;) {
            refused += next == Next::TooLong ? 1 : 0;
        }
        most = std::max(most, lines.Held());
    }
    EXPECT_EQ(refused, 1);
    EXPECT_LE(most, 2 * vhfhost::kMaxConsoleLine);
    lines.Append("\nhelp\n");
    ASSERT_EQ(lines.Take(line), Next::Line);
    EXPECT_EQ(line, "help");
}

}  // namespace
