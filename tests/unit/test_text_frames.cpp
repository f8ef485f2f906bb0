// Text-protocol sample frames: the fixed bytes, and the checksum rule that closes them.
#include <cstdint>
#include <string>

#include "Fixture.h"
#include "vhf/testmode/TextFrames.h"

namespace {

using vztest::Bytes;

struct TextCase {
    const char* name;
    void (CVHFAcq::*builder)();
    std::size_t size;
    Bytes expected;
};

Bytes Text(const std::string& s) {
    return vztest::ToBytes(s);
}

std::vector<TextCase> Cases() {
    Bytes bcd = vztest::FromHex(
        "CC 53 54 FF 60 06 67 65  CC 44 44 FF 04 30  CC 54 54 FF 09 00  CC 5A 31 FF 22 45"
        " CC 50 46 35 FF 13 55 13 55 13 55 13 55 13 55 13 55 13 55 13 55 13 55 13 55"
        " 13 45 13 45 13 40"
        " CC 54 54 FF 08 25  CC 5A 31 FF 22 58  CC 53 31 FF 01 28  CC 43 31 FF 02 51"
        " CC 6A 6D 4E 4E");
    return {
        {"SelfReport", &CVHFAcq::GetKVSRSelfReport, 139,
         Text("ST 60066765 DD 0428 TT 1500 Z1 2245 PF5 1355 1355 1355 1355 1355 1350 1350 1350 "
              "1350 1345 1345 1345 1345 TT 1425 Z1 2258 S1 128 C1 251 keNN")},
        {"BDSelfReport", &CVHFAcq::GetKVSRBDSelfReport, 86, bcd},
        {"CallReport", &CVHFAcq::GetKVSRCallReport, 54,
         Text("ST 60066765 DD 0428 TT 1522 Z1 2245 P0 155 S1 128 mkNN")},
        {"ReqChReport", &CVHFAcq::GetKVSRReqChReport, 34,
         Text("ST 60066765 MD1 1 MD2 2 MD3 3 mfNN")},
        {"ReqSensorParaReport", &CVHFAcq::GetKVSRReqSensorParaReport, 32,
         Text("ST 60066765 ZA1 200 DZA1 60 baNN")},
        {"AckModiWBaseReport", &CVHFAcq::GetKVSRAckModiWBaseReport, 25,
         Text("ST 12345678 ZJ1 0100 ioNN")},
        {"HisDataReport", &CVHFAcq::GetKVSRHisDataReport, 101,
         Text("ST 11111111 DD 0810 TT 1500 Z15 1234 1235 1236 1237 1238 1239 1240 1241 1242 1243 "
              "1244 1245 1246 haNN")},
        {"ReqRainPara", &CVHFAcq::GetKVSRReqRainPara, 22, Text("ST 60066765 PF5 5 ceNN")},
        {"ConfRainPara", &CVHFAcq::GetKVSRConfRainPara, 20, Text("ST 60066765 PF5 hjNN")},
    };
}

// Recomputes the two characters before "NN" from the bytes before them.
std::string ChecksumOf(const Bytes& frame) {
    unsigned sum = 0;
    for (std::size_t i = 0; i + 4 < frame.size(); ++i) {
        sum += frame[i];
    }
    const unsigned c = (256 - sum % 256) % 256;
    return {static_cast<char>(0x60 | (c >> 4)), static_cast<char>(0x60 | (c & 0x0F))};
}

TEST(TextFrames, EachBuilderAppendsItsFixedFrame) {
    for (const TextCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        CVHFAcq channel;
        (channel.*c.builder)();
        ASSERT_EQ(static_cast<std::size_t>(channel.m_arrRecv.GetSize()), c.size);
        EXPECT_EQ(vztest::ToHex(channel.m_arrRecv), vztest::ToHex(c.expected));
        // A second call appends the identical frame again.
        (channel.*c.builder)();
        const Bytes both = vztest::ToBytes(channel.m_arrRecv);
        ASSERT_EQ(both.size(), 2 * c.size);
        EXPECT_TRUE(std::equal(both.begin(), both.begin() + c.size, both.begin() + c.size));
    }
}

TEST(TextFrames, ChecksumCharactersFollowTheRule) {
    for (const TextCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string tail(c.expected.end() - 4, c.expected.end());
        EXPECT_EQ(tail.substr(2), "NN");
        EXPECT_EQ(tail.substr(0, 2), ChecksumOf(c.expected));
    }
}

TEST(TextFrames, ChecksumWithZeroHighNibble) {
    struct {
        Bytes counted;
        const char* chars;
    } const cases[] = {
        {{0xF5}, "\x60\x6B"},        // c = 0x0B
        {{0x00}, "\x60\x60"},        // c = 0
        {{0x80, 0x80}, "\x60\x60"},  // the sum wraps to 0
        {{0x01}, "\x6F\x6F"},        // c = 0xFF
    };
    for (const auto& c : cases) {
        Bytes frame = c.counted;
        vhf::testmode::AppendChecksumAndEnd(frame);
        EXPECT_EQ(std::string(frame.begin() + static_cast<long>(c.counted.size()), frame.end()),
                  std::string(c.chars) + "NN")
            << vztest::ToHex(c.counted);
    }
}

}  // namespace
