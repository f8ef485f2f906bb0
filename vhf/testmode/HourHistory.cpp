/*
 * Builds two kinds of test input, which the channel methods at the end inject. The history builder
 * completes one frame and turns it into thirty by patching the sequence field and renewing the
 * CRC; the other builder decodes a fixed hex text. Neither keeps values between calls, so the
 * shared generator guard is not needed.
 */
#include "vhf/testmode/HourHistory.h"

#include <cstdint>
#include <string_view>

#include "vhf/VHFAcq.h"
#include "vhf/testmode/Inject.h"

namespace vhf::testmode {
namespace {
constexpr int kRecords = 30;
// Two seconds apart, the last one on the frame timestamp of the minute.
constexpr int kRecordStep = 2;

// 139 characters: the last one has no partner and is not decoded.
constexpr std::string_view kSrcCodeText =
    "7E7E7E420A000F9999D94000000000000000000000000000000000000000000000000000000000000000000"
    "0010000000000000000000001000000000000000000000000000";

// Takes digits and upper-case A to F only: 'A' is 0x41, and minus 0x37 that is 10. A lower-case
// 'a' would come out as 42.
constexpr int DigitValue(char c) {
    return (c >= '0' && c <= '9') ? c - 0x30 : c - 0x37;
}
}  // namespace

std::vector<Bytes> BuildHourHisReport(int channel, CTime now) {
    const std::tm t = now.GetLocalTm();
    const std::int64_t minute =
        platform::MakeLocalTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, 0);

    const std::uint8_t station =
        (channel >= 3 && channel <= 9) ? static_cast<std::uint8_t>(channel) : 0;
    Bytes frame = BeginFrame(station, wire::bin::kHourlyHistory);
    const std::size_t sequenceOffset = frame.size();
    // Holds the place of the sequence number; the loop at the end overwrites it before a frame is
    // stored.
    PutU16(frame, 0);
    frame.push_back(0x00);
    // Thirty records span 29 steps, so for a minute of 12:00:00 the first record is stamped 58
    // seconds earlier, at 11:59:02.
    const std::int64_t first = minute - std::int64_t{kRecordStep} * (kRecords - 1);
    for (int i = 0; i < kRecords; ++i) {
        PutU32(frame, wire::bin::StampOf(first + std::int64_t{kRecordStep} * i));
        PutFloat(frame, 123.456f);
    }
    CloseFrame(frame);

    std::vector<Bytes> frames;
    frames.reserve(kRecords);
    for (std::uint16_t sequence = 60; sequence <= 89; ++sequence) {
        frame[sequenceOffset] = static_cast<std::uint8_t>(sequence & 0xFFu);
        frame[sequenceOffset + 1] = static_cast<std::uint8_t>(sequence >> 8);
        RestampCrc(frame);
        frames.push_back(frame);
    }
    return frames;
}

Bytes BuildSrcCodeData() {
    Bytes bytes;
    bytes.reserve(kSrcCodeText.size() / 2);
    // Testing i + 1 keeps the second look-up inside a text of odd length.
    for (std::size_t i = 0; i + 1 < kSrcCodeText.size(); i += 2) {
        const int value = DigitValue(kSrcCodeText[i]) * 16 + DigitValue(kSrcCodeText[i + 1]);
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    return bytes;
}

}  // namespace vhf::testmode

void CVHFAcq::GetHourHisReport() {
    vhf::testmode::InjectFrames(
        *this, vhf::testmode::BuildHourHisReport(m_nChannel, CTime::GetCurrentTime()));
}

void CVHFAcq::GetSrcCodeData() {
    vhf::testmode::InjectFrame(*this, vhf::testmode::BuildSrcCodeData());
}
