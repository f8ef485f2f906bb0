/*
 * Builds fixed sample frames in two encodings and injects them one at a time. TextFrame writes all
 * tokens as characters, while BcdFrame keeps the field ids as characters and packs the values two
 * digits to a byte; both finish through AppendChecksumAndEnd. The contents are constants that
 * depend on neither the clock nor earlier calls, so each builder returns the same bytes every time
 * and no guard is taken.
 */
#include "vhf/testmode/TextFrames.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "vhf/VHFAcq.h"
#include "vhf/testmode/Inject.h"
#include "wire/TextFrame.h"

namespace vhf::testmode {
namespace {
using wire::text::kFieldMark;
using wire::text::kValueMark;

// Puts a space after every token, the last one included, so the checksum also covers that final
// space. {"ST", "60066765", "PF5"} becomes "ST 60066765 PF5 ", followed by the checksum and the
// end characters.
Bytes TextFrame(std::initializer_list<std::string_view> tokens) {
    Bytes frame;
    for (std::string_view token : tokens) {
        frame.insert(frame.end(), token.begin(), token.end());
        frame.push_back(' ');
    }
    AppendChecksumAndEnd(frame);
    return frame;
}

// One id with its values in sending order. The value list refers to a temporary array, so a
// BcdField should not be kept beyond the call it is written in.
struct BcdField {
    std::string_view id;
    std::initializer_list<std::string_view> values;
};

// Packs decimal digits two to a byte, high nibble first; an odd count gets a leading 0.
void PutPackedDigits(Bytes& frame, std::string_view digits) {
    // A high of -1 means that no digit is waiting. Starting an odd count with a waiting 0 makes
    // the last digit always complete a byte: "128" gives 01 28, and "1355" gives 13 55.
    int high = (digits.size() % 2 == 0) ? -1 : 0;
    for (char c : digits) {
        const int d = (c >= '0' && c <= '9') ? c - '0' : 0;
        if (high < 0) {
            high = d;
        } else {
            // High times 16 plus d puts each decimal digit in its own nibble: 2 and 8 give 40,
            // which is 0x28.
            frame.push_back(static_cast<std::uint8_t>(high * 16 + d));
            high = -1;
        }
    }
}

// Fields are written strictly in list order, and an id may occur more than once, as TT and Z1 do
// in the sample below; a map keyed by id would lose the repeats.
Bytes BcdFrame(std::initializer_list<BcdField> fields) {
    Bytes frame;
    for (const BcdField& field : fields) {
        frame.push_back(kFieldMark);
        frame.insert(frame.end(), field.id.begin(), field.id.end());
        frame.push_back(kValueMark);
        // Values follow one another without a separator, so their boundaries can only be told from
        // their digit counts.
        for (std::string_view value : field.values) {
            PutPackedDigits(frame, value);
        }
    }
    // A closing field mark ends the last value and is itself covered by the checksum.
    frame.push_back(kFieldMark);
    AppendChecksumAndEnd(frame);
    return frame;
}

}  // namespace

void AppendChecksumAndEnd(Bytes& frame) {
    // Computed before anything is appended, so it covers the body alone. Calling this twice on one
    // frame would take the first checksum and end characters into the second checksum.
    const std::array<std::uint8_t, 2> checksum = wire::text::Checksum(frame);
    frame.insert(frame.end(), checksum.begin(), checksum.end());
    frame.push_back(wire::text::kEnd);
    frame.push_back(wire::text::kEnd);
}

Bytes BuildKVSRSelfReport() {
    return TextFrame({"ST",   "60066765", "DD",   "0428", "TT",   "1500", "Z1",   "2245",
                      "PF5",  "1355",     "1355", "1355", "1355", "1355", "1350", "1350",
                      "1350", "1350",     "1345", "1345", "1345", "1345", "TT",   "1425",
                      "Z1",   "2258",     "S1",   "128",  "C1",   "251"});
}

// The thirteen PF5 values have four digits each, so they pack into 26 bytes behind a single value
// mark. The station 60066765 takes four bytes, 60 06 67 65.
Bytes BuildKVSRBDSelfReport() {
    return BcdFrame({
        {"ST", {"60066765"}},
        {"DD", {"0430"}},
        {"TT", {"0900"}},
        {"Z1", {"2245"}},
        {"PF5",
         {"1355", "1355", "1355", "1355", "1355", "1355", "1355", "1355", "1355", "1355", "1345",
          "1345", "1340"}},
        {"TT", {"0825"}},
        {"Z1", {"2258"}},
        {"S1", {"0128"}},
        {"C1", {"0251"}},
    });
}

Bytes BuildKVSRCallReport() {
    return TextFrame(
        {"ST", "60066765", "DD", "0428", "TT", "1522", "Z1", "2245", "P0", "155", "S1", "128"});
}

Bytes BuildKVSRReqChReport() {
    return TextFrame({"ST", "60066765", "MD1", "1", "MD2", "2", "MD3", "3"});
}

Bytes BuildKVSRReqSensorParaReport() {
    return TextFrame({"ST", "60066765", "ZA1", "200", "DZA1", "60"});
}

Bytes BuildKVSRAckModiWBaseReport() {
    return TextFrame({"ST", "12345678", "ZJ1", "0100"});
}

// One Z15 id is followed by thirteen values, 1234 to 1246, each its own token.
Bytes BuildKVSRHisDataReport() {
    return TextFrame({"ST",   "11111111", "DD",   "0810", "TT",   "1500", "Z15",
                      "1234", "1235",     "1236", "1237", "1238", "1239", "1240",
                      "1241", "1242",     "1243", "1244", "1245", "1246"});
}

Bytes BuildKVSRReqRainPara() {
    return TextFrame({"ST", "60066765", "PF5", "5"});
}

// PF5 stands here without a value, which is the only difference in tokens from
// BuildKVSRReqRainPara.
Bytes BuildKVSRConfRainPara() {
    return TextFrame({"ST", "60066765", "PF5"});
}

}  // namespace vhf::testmode

// TestGetData selects none of these text samples; each has to be called directly, and each call
// appends one whole frame.
void CVHFAcq::GetKVSRSelfReport() {
    vhf::testmode::InjectFrame(*this, vhf::testmode::BuildKVSRSelfReport());
}
void CVHFAcq::GetKVSRBDSelfReport() {
    vhf::testmode::InjectFrame(*this, vhf::testmode::BuildKVSRBDSelfReport());
}
void CVHFAcq::GetKVSRCallReport() {
    vhf::testmode::InjectFrame(*this, vhf::testmode::BuildKVSRCallReport());
}
void CVHFAcq::GetKVSRReqChReport() {
    vhf::testmode::InjectFrame(*this, vhf::testmode::BuildKVSRReqChReport());
}
void CVHFAcq::GetKVSRReqSensorParaReport() {
    vhf::testmode::InjectFrame(*this, vhf::testmode::BuildKVSRReqSensorParaReport());
}
void CVHFAcq::GetKVSRAckModiWBaseReport() {
    vhf::testmode::InjectFrame(*this, vhf::testmode::BuildKVSRAckModiWBaseReport());
}
void CVHFAcq::GetKVSRHisDataReport() {
    vhf::testmode::InjectFrame(*this, vhf::testmode::BuildKVSRHisDataReport());
}
void CVHFAcq::GetKVSRReqRainPara() {
    vhf::testmode::InjectFrame(*this, vhf::testmode::BuildKVSRReqRainPara());
}
void CVHFAcq::GetKVSRConfRainPara() {
    vhf::testmode::InjectFrame(*this, vhf::testmode::BuildKVSRConfRainPara());
}
