// The host's protocols: cutting frames out of a byte stream, decoding them, and what they
// do with noise, damaged frames and frames that arrive in pieces.

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "host/HostSide.h"
#include "host/MemoryPort.h"
#include "host/Rejects.h"
#include "host/ThreadBlocks.h"
#include "host/protocols/Decoded.h"
#include "host/protocols/Frames.h"
#include "host/protocols/Protocols.h"
#include "vhf/NewestBytes.h"
#include "wire/BinFrame.h"
#include "wire/Crc16.h"
#include "wire/TextFrame.h"

using hostproto::DecodedFrame;
using hostproto::Reject;
using hostproto::RejectCounts;
using hostproto::ScanResult;
using vztest::Bytes;
using vztest::ChannelTest;
using vztest::FromHex;
using vztest::ScopedTimeZone;
using vztest::ToBytes;
using vztest::ToHex;

namespace hostproto {
std::ostream& operator<<(std::ostream& os, const RejectCounts& c) {
    return os << "{noSync " << c.noSync << ", badLength " << c.badLength << ", badCrc " << c.badCrc
              << ", badFormat " << c.badFormat << "}";
}
std::ostream& operator<<(std::ostream& os, const ScanResult& r) {
    static constexpr const char* kActions[] = {"Wait", "Skip", "Frame"};
    return os << kActions[static_cast<int>(r.action)] << " " << r.count << " " << r.rejected;
}
}  // namespace hostproto

namespace {

using Action = ScanResult::Action;

ScanResult Skip(std::size_t n, RejectCounts why) {
    return {Action::Skip, n, why};
}
ScanResult Skip(std::size_t n, Reject why) {
    return Skip(n, hostproto::Rejected(why, n));
}
ScanResult Take(std::size_t n) {
    return {Action::Frame, n, {}};
}

// The zone in which the frames' stored times read as the local wall clock.
constexpr const char* kChinaTime = "CST-8";

std::string LocalTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// One line a person can compare: header fields, then every item.
std::string Summary(const DecodedFrame& f) {
    std::string s = f.protocol + " station=" + f.station + " kind=" + f.kind;
    if (f.function) {
        char fn[8];
        std::snprintf(fn, sizeof fn, "0x%02X", *f.function);
        s += std::string(" fn=") + fn;
    }
    if (f.timestamp) {
        s += " t=" + LocalTime(*f.timestamp);
    }
    if (f.sequence) {
        s += " seq=" + std::to_string(*f.sequence);
    }
    s += " |";
    for (const auto& item : f.items) {
        s += " " + item.id;
        if (item.kind) {
            s += "/" + std::to_string(*item.kind);
        }
        if (item.longItem) {
            s += "/L";
        }
        if (item.time) {
            s += "@" + LocalTime(*item.time);
        }
        s += ":";
        if (!item.raw.empty()) {
            for (std::size_t i = 0; i < item.raw.size(); ++i) {
                s += (i ? "," : "") + item.raw[i];
            }
        } else {
            for (std::size_t i = 0; i < item.values.size(); ++i) {
                s += (i ? "," : "") + Number(item.values[i]);
            }
        }
    }
    return s;
}

void PutU16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutU32(Bytes& b, std::uint32_t v) {
    PutU16(b, v & 0xFFFF);
    PutU16(b, v >> 16);
}
void PutFloat(Bytes& b, float v) {
    PutU32(b, std::bit_cast<std::uint32_t>(v));
}

// A binary frame around `body`, with its length byte and CRC.
Bytes Envelope(unsigned station, std::uint8_t function, const Bytes& body) {
    Bytes f = {0x7E, 0x7E, 0x7E, 0x00, 0x01};
    PutU16(f, station);
    f.push_back(function);
    f.insert(f.end(), body.begin(), body.end());
    f[3] = static_cast<std::uint8_t>(f.size() + 2 - 4);
    PutU16(f, wire::Crc16Arc(f.data(), f.size()));
    return f;
}

// The frame timestamp of local calendar fields.
std::uint32_t Stamp(int y, int mo, int d, int h, int mi, int s) {
    return wire::bin::StampOf(CTime(y, mo, d, h, mi, s).GetTime());
}

Bytes HourlyHistoryFrame() {
    Bytes body;
    PutU16(body, 60);
    body.push_back(0x00);
    const std::uint32_t minute = Stamp(2026, 3, 14, 10, 0, 0);
    for (int i = 0; i < 30; ++i) {
        PutU32(body, minute - 2 * static_cast<std::uint32_t>(29 - i));
        PutFloat(body, 123.456f);
    }
    return Envelope(5, 0x3C, body);
}

// Wind frame of an hourly step: short, short and long item of one code.
Bytes LongWindFrame() {
    Bytes body;
    PutU32(body, Stamp(2008, 1, 1, 0, 0, 0));
    body.insert(body.end(), {0x3C, 0x00, 0x05});
    PutFloat(body, 123.45f);
    body.insert(body.end(), {0x3C, 0x00, 0x07});
    PutFloat(body, 123.46f);
    body.insert(body.end(), {0x3C, 0x00, 0x08, 0x08, 0x07});
    PutFloat(body, 123.47f);
    body.insert(body.end(), {0x00, 0x00});
    return Envelope(10, 0x3A, body);
}

const std::string kSelf1Station1 =
    "7E 7E 7E 24 01 01 00 2A 00 BF 5F 4A 54 00 00 00 00 00 53 00 C3 D5 AC 43 52 00 00 00 AA 43 "
    "F0 FF E1 7A 5C 41 00 00 BE 02";
const std::string kWindStep0010 =
    "7E 7E 7E 60 01 0A 00 3A D8 84 79 47 3C 00 05 66 E6 F6 42 3C 00 07 85 EB F6 42 "
    "3D 00 05 A4 F0 F6 42 3D 00 07 C3 F5 F6 42 3E 00 05 E2 FA F6 42 3E 00 07 01 00 F7 42 "
    "3F 00 05 20 05 F7 42 3F 00 07 3F 0A F7 42 40 00 05 5E 0F F7 42 40 00 07 7D 14 F7 42 "
    "41 00 05 9C 19 F7 42 41 00 07 BB 1E F7 42 00 00 72 D1";
const std::string kWind1Second =
    "7E 7E 7E 60 01 8D A0 3A D4 34 C6 4E 1F 00 00 00 00 34 43 1F 00 02 CD CC CC 3D "
    "1F 00 05 00 00 35 43 20 00 00 00 00 20 41 20 00 02 CD CC CC 3D 20 00 05 00 00 30 41 "
    "29 00 00 00 00 34 43 29 00 02 CD CC CC 3D 29 00 05 00 00 35 43 2A 00 00 00 00 20 41 "
    "2A 00 02 CD CC CC 3D 2A 00 05 00 00 30 41 00 00 D5 B0";
const std::string kBcdSelfReport =
    "CC 53 54 FF 60 06 67 65 CC 44 44 FF 04 30 CC 54 54 FF 09 00 CC 5A 31 FF 22 45 "
    "CC 50 46 35 FF 13 55 13 55 13 55 13 55 13 55 13 55 13 55 13 55 13 55 13 55 13 45 13 45 "
    "13 40 CC 54 54 FF 08 25 CC 5A 31 FF 22 58 CC 53 31 FF 01 28 CC 43 31 FF 02 51 "
    "CC 6A 6D 4E 4E";

// The sample text frames that the channel's builders make.
const std::vector<std::string> kTextSamples = {
    ("ST 60066765 DD 0428 TT 1500 Z1 2245 PF5 1355 1355 1355 1355 1355 1350 1350 1350 1350 1345 "
     "1345 1345 1345 TT 1425 Z1 2258 S1 128 C1 251 keNN"),
    "ST 60066765 DD 0428 TT 1522 Z1 2245 P0 155 S1 128 mkNN",
    "ST 60066765 MD1 1 MD2 2 MD3 3 mfNN",
    "ST 60066765 ZA1 200 DZA1 60 baNN",
    "ST 12345678 ZJ1 0100 ioNN",
    ("ST 11111111 DD 0810 TT 1500 Z15 1234 1235 1236 1237 1238 1239 1240 1241 1242 1243 1244 "
     "1245 1246 haNN"),
    "ST 60066765 PF5 5 ceNN",
    "ST 60066765 PF5 hjNN",
};

// Every kind of valid frame the channels carry.
std::vector<Bytes> BinFrames() {
    return {FromHex(kSelf1Station1), FromHex(kWindStep0010), FromHex(kWind1Second),
            LongWindFrame(),         HourlyHistoryFrame(),   Envelope(7, 0x99, {0x01, 0x02})};
}
std::vector<Bytes> TextFrames() {
    std::vector<Bytes> frames = {FromHex(kBcdSelfReport)};
    for (const auto& s : kTextSamples) {
        frames.push_back(ToBytes(s));
    }
    return frames;
}

// Collects what the protocols hand to the process-wide sink.
class Recorder {
public:
    Recorder() {
        hostproto::SetFrameSink([this](const DecodedFrame& f) {
            std::scoped_lock lock(m_mutex);
            m_frames.push_back(f);
        });
    }
    ~Recorder() { hostproto::SetFrameSink(nullptr); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::vector<DecodedFrame> Frames() const {
        std::scoped_lock lock(m_mutex);
        return m_frames;
    }
    std::vector<std::string> Hex() const {
        std::vector<std::string> hex;
        for (const auto& f : Frames()) {
            hex.push_back(ToHex(f.bytes));
        }
        return hex;
    }
    void Clear() {
        std::scoped_lock lock(m_mutex);
        m_frames.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<DecodedFrame> m_frames;
};

// One protocol's turn of a receive pass: what it skipped, and the tail it holds back.
struct Turn {
    Bytes skipped;
    Bytes held;
};

Turn Feed(CProtocol& protocol, const Bytes& in) {
    CExByteArray work(in.data(), static_cast<int>(in.size()));
    CExByteArray skipped;
    CExByteArray frame;
    Turn turn;
    while (!work.IsEmpty()) {
        protocol.ExtractFrame(work, skipped, frame);
        if (!skipped.IsEmpty()) {
            EXPECT_LE(skipped.GetSize(), work.GetSize());
            turn.skipped.insert(turn.skipped.end(), skipped.GetData(),
                                skipped.GetData() + skipped.GetSize());
            work.Remove(0, skipped.GetSize());
            skipped.RemoveAll();
        } else if (!frame.IsEmpty()) {
            EXPECT_LE(frame.GetSize(), work.GetSize());
            protocol.HandleFrame(frame, nullptr);
            work.Remove(0, frame.GetSize());
            frame.RemoveAll();
        } else {
            turn.held = vztest::ToBytes(work);
            break;
        }
    }
    return turn;
}

using vztest::Concat;

class Protocols : public ::testing::Test {
protected:
    ScopedTimeZone m_zone{kChinaTime};
    host::CRejectCounters m_rejects;
    host::CCountRejectsInto m_counting{m_rejects};
    Recorder m_recorder;
    hostproto::CBinProtocol m_bin;
    hostproto::CTextProtocol m_text;
};

// A fresh protocol of the frame's kind.
CProtocol& ProtocolFor(const Bytes& frame, CProtocol& bin, CProtocol& text) {
    return frame[0] == 0x7E ? bin : text;
}

}  // namespace

TEST_F(Protocols, DecodesEveryKindOfFrame) {
    struct Case {
        Bytes frame;
        std::string summary;
    };
    const Case cases[] = {
        {FromHex(kSelf1Station1),
         "BIN station=1 kind=self-report fn=0x2A t=2009-07-17 00:00:00 seq=0 | 0x54:0 "
         "0x53:345.67 0x52:340 0xFFF0:13.78"},
        {FromHex(kWindStep0010),
         "BIN station=10 kind=wind fn=0x3A t=2008-01-01 00:10:00 | 0x3C/5:123.45 0x3C/7:123.46 "
         "0x3D/5:123.47 0x3D/7:123.48 0x3E/5:123.49 0x3E/7:123.5 0x3F/5:123.51 0x3F/7:123.52 "
         "0x40/5:123.53 0x40/7:123.54 0x41/5:123.55 0x41/7:123.56"},
        {FromHex(kWind1Second),
         "BIN station=41101 kind=wind fn=0x3A t=2011-11-18 10:35:00 | 0x1F/0:180 0x1F/2:0.1 "
         "0x1F/5:181 0x20/0:10 0x20/2:0.1 0x20/5:11 0x29/0:180 0x29/2:0.1 0x29/5:181 0x2A/0:10 "
         "0x2A/2:0.1 0x2A/5:11"},
        {LongWindFrame(),
         "BIN station=10 kind=wind fn=0x3A t=2008-01-01 00:00:00 | 0x3C/5:123.45 0x3C/7:123.46 "
         "0x3C/L:123.47"},
        {Envelope(7, 0x99, {0x01, 0x02}), "BIN station=7 kind=raw fn=0x99 |"},
        {FromHex(kBcdSelfReport),
         "TEXT station=60066765 kind=bcd | DD:0430 TT:0900 Z1:2245 "
         "PF5:1355,1355,1355,1355,1355,1355,1355,1355,1355,1355,1345,1345,1340 TT:0825 "
         "Z1:2258 S1:0128 C1:0251"},
        {ToBytes(kTextSamples[0]),
         "TEXT station=60066765 kind=text | DD:0428 TT:1500 Z1:2245 "
         "PF5:1355,1355,1355,1355,1355,1350,1350,1350,1350,1345,1345,1345,1345 TT:1425 "
         "Z1:2258 S1:128 C1:251"},
        {ToBytes(kTextSamples[2]), "TEXT station=60066765 kind=text | MD1:1 MD2:2 MD3:3"},
        {ToBytes(kTextSamples[4]), "TEXT station=12345678 kind=text | ZJ1:0100"},
        {ToBytes(kTextSamples[7]), "TEXT station=60066765 kind=text | PF5:"},
    };
    for (const auto& c : cases) {
        const auto decoded =
            c.frame[0] == 0x7E ? hostproto::DecodeBin(c.frame) : hostproto::DecodeText(c.frame);
        ASSERT_TRUE(decoded) << ToHex(c.frame);
        EXPECT_EQ(Summary(*decoded), c.summary);
        EXPECT_EQ(ToHex(decoded->bytes), ToHex(c.frame));
    }
    // A protocol decodes into one frame again and again: nothing of the frame before,
    // decoded or rejected halfway, stays behind, in either order of kinds.
    Bytes rejected = ToBytes("ST 60066765 PF5 Z1 9 ! 5 xxNN");  // fails at "!"
    hostproto::RepairTextChecksum(rejected);
    hostproto::DecodedFrame reused;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t k = 0; k < std::size(cases); ++k) {
            const Case& c = cases[round == 0 ? k : std::size(cases) - 1 - k];
            EXPECT_FALSE(hostproto::DecodeText(rejected, reused));
            const bool ok = c.frame[0] == 0x7E ? hostproto::DecodeBin(c.frame, reused)
                                               : hostproto::DecodeText(c.frame, reused);
            ASSERT_TRUE(ok) << ToHex(c.frame);
            EXPECT_EQ(Summary(reused), c.summary);
            EXPECT_EQ(ToHex(reused.bytes), ToHex(c.frame));
        }
    }
    // The copy of the wind frame for the second station differs in offset 5 and the CRC.
    Bytes copy = FromHex(kWind1Second);
    copy[5] = 0x8E;
    hostproto::RepairBinCrc(copy);
    EXPECT_EQ(ToHex({copy.end() - 2, copy.end()}), "46 40");
    EXPECT_EQ(hostproto::DecodeBin(copy)->station, "41102");
}

TEST_F(Protocols, HistoryRecordsCarryTheirOwnTimes) {
    const auto decoded = hostproto::DecodeBin(HourlyHistoryFrame());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, "hourly-history");
    EXPECT_EQ(decoded->sequence, 60);
    EXPECT_FALSE(decoded->timestamp);
    ASSERT_EQ(decoded->items.size(), 30u);
    EXPECT_EQ(decoded->items[0].id, "0");
    EXPECT_EQ(LocalTime(*decoded->items[0].time), "2026-03-14 09:59:02");
    EXPECT_EQ(LocalTime(*decoded->items[29].time), "2026-03-14 10:00:00");
    EXPECT_THAT(decoded->items[29].values, testing::ElementsAre(static_cast<double>(123.456f)));
}

TEST_F(Protocols, EveryTextSampleDecodesWithItsStation) {
    for (const auto& frame : TextFrames()) {
        const auto decoded = hostproto::DecodeText(frame);
        ASSERT_TRUE(decoded) << ToHex(frame);
        EXPECT_FALSE(decoded->items.empty());
        EXPECT_EQ(decoded->station.size(), 8u);
    }
}

TEST_F(Protocols, WindItemsSplitSoThatEveryByteIsUsed) {
    // A short item of kind 08 whose value begins 08 07 looks like a long item; read as
    // one, the rest would not split into items.
    Bytes body;
    PutU32(body, Stamp(2008, 1, 1, 0, 0, 0));
    body.insert(body.end(), {0x01, 0x00, 0x08, 0x08, 0x07, 0x00, 0x00});
    body.insert(body.end(), {0x02, 0x00, 0x05});
    PutFloat(body, 2.5f);
    body.insert(body.end(), {0x00, 0x00});
    const auto decoded = hostproto::DecodeBin(Envelope(10, 0x3A, body));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->items.size(), 2u);
    EXPECT_EQ(decoded->items[0].kind, 8);
    EXPECT_FALSE(decoded->items[0].longItem);
    EXPECT_EQ(Summary(*decoded).substr(Summary(*decoded).find("0x02")), "0x02/5:2.5");
}

TEST_F(Protocols, FramesWithAValidCrcButABadLayoutDoNotDecode) {
    Bytes history = HourlyHistoryFrame();
    history[10] = 0x01;
    hostproto::RepairBinCrc(history);
    const Bytes badFrames[] = {
        Envelope(10, 0x2A, Bytes(7, 0x00)),  // not time + items + sequence
        Envelope(10, 0x3A, {0, 0, 0, 0, 0x3C, 0, 5, 0, 0, 0, 0, 0x01, 0x00}),  // no 00 00 trailer
        Envelope(10, 0x3A, {0, 0, 0, 0, 0x3C, 0, 5, 0, 0, 0x00, 0x00}),        // a piece of an item
        Envelope(5, 0x3C, {60, 0, 0, 1, 2, 3}),                                // not whole records
        history,                                                               // byte 10 is not 0
    };
    for (const auto& frame : badFrames) {
        EXPECT_FALSE(hostproto::DecodeBin(frame)) << ToHex(frame);
        // The stream still takes it as one frame (its CRC holds), and counts it.
        m_rejects.Reset();
        const Turn turn = Feed(m_bin, frame);
        EXPECT_TRUE(turn.skipped.empty() && turn.held.empty());
        EXPECT_EQ(m_rejects.Get("BIN").badFormat, frame.size());
    }
    EXPECT_TRUE(m_recorder.Frames().empty());
    EXPECT_TRUE(hostproto::DecodeBin(Envelope(10, 0x2A, Bytes(6, 0x00))));
}

TEST_F(Protocols, TextFramesWithAValidChecksumButBadTokensDoNotDecode) {
    const std::vector<std::string> texts = {
        "ST 1234567 xxNN",          // station of seven digits
        "ST 12345678 12 xxNN",      // value before any identifier
        "ST 12345678  AB xxNN",     // two spaces
        "ST 12345678 AB 1-2 xxNN",  // neither identifier nor digits
        "ST 12345678 AB-1 xxNN",    // identifier with a sign
        "ST 12345678 AB 12xxNN",    // no space before the checksum
    };
    std::vector<Bytes> frames;
    for (const auto& t : texts) {
        frames.push_back(ToBytes(t));
    }
    frames.push_back(FromHex("CC 53 54 FF 60 06 67 CC 60 60 4E 4E"));  // short station
    frames.push_back(FromHex("CC 53 54 FF 60 06 67 65 CC 44 FF 0A CC 60 60 4E 4E"));  // nibble A
    frames.push_back(FromHex("CC 53 54 FF 60 06 67 65 CC FF 01 CC 60 60 4E 4E"));     // no id
    frames.push_back(FromHex("CC 44 44 FF 60 06 67 65 CC 60 60 4E 4E"));  // first field not ST
    frames.push_back(FromHex("CC 53 54 FF 60 06 67 65 CC 53 54 FF 01 CC 60 60 4E 4E"));  // two STs
    frames.push_back(ToBytes("ST 12345678 AB ST 12345678 xxNN"));  // another frame's head
    for (auto& frame : frames) {
        hostproto::RepairTextChecksum(frame);
        EXPECT_FALSE(hostproto::DecodeText(frame)) << ToHex(frame);
    }
}

TEST_F(Protocols, DamagedFramesNeverDecodeAndTheFrameAfterThemStillDoes) {
    std::vector<Bytes> all = BinFrames();
    for (const auto& f : TextFrames()) {
        all.push_back(f);
    }
    for (const Bytes& valid : all) {
        CProtocol& protocol = ProtocolFor(valid, m_bin, m_text);
        const bool binary = valid[0] == 0x7E;
        std::vector<Bytes> damaged;
        for (std::size_t i = 0; i < valid.size(); ++i) {
            for (std::uint8_t flip : {0x01, 0xFF}) {
                Bytes d = valid;
                d[i] ^= flip;
                damaged.push_back(d);
            }
        }
        for (std::size_t n = 1; n < valid.size(); ++n) {
            damaged.emplace_back(valid.begin(), valid.begin() + static_cast<long>(n));
        }
        if (binary) {
            for (unsigned lie = 0; lie < 256; ++lie) {
                if (lie != valid[3]) {
                    Bytes d = valid;
                    d[3] = static_cast<std::uint8_t>(lie);
                    damaged.push_back(d);
                }
            }
        }
        for (const Bytes& d : damaged) {
            const auto decoded = binary ? hostproto::DecodeBin(d) : hostproto::DecodeText(d);
            ASSERT_FALSE(decoded) << ToHex(d);
            m_recorder.Clear();
            const Turn turn = Feed(protocol, Concat({d, valid}));
            ASSERT_EQ(m_recorder.Hex(), std::vector<std::string>{ToHex(valid)})
                << "after " << ToHex(d);
            EXPECT_EQ(ToHex(turn.skipped), ToHex(d));
            EXPECT_TRUE(turn.held.empty());
        }
    }
}

TEST_F(Protocols, AFrameSplitInTwoIsTakenOnceItsLastByteHasCome) {
    std::vector<Bytes> all = BinFrames();
    for (const auto& f : TextFrames()) {
        all.push_back(f);
    }
    for (const Bytes& valid : all) {
        CProtocol& protocol = ProtocolFor(valid, m_bin, m_text);
        for (std::size_t cut = 1; cut < valid.size(); ++cut) {
            m_recorder.Clear();
            const Bytes first(valid.begin(), valid.begin() + static_cast<long>(cut));
            const Turn turn1 = Feed(protocol, first);
            ASSERT_TRUE(m_recorder.Frames().empty()) << "cut at " << cut << ": " << ToHex(valid);
            EXPECT_TRUE(turn1.skipped.empty());
            EXPECT_EQ(ToHex(turn1.held), ToHex(first));
            const Bytes rest(valid.begin() + static_cast<long>(cut), valid.end());
            const Turn turn2 = Feed(protocol, Concat({turn1.held, rest}));
            ASSERT_EQ(m_recorder.Hex(), std::vector<std::string>{ToHex(valid)});
            EXPECT_TRUE(turn2.skipped.empty() && turn2.held.empty());
        }
    }
    EXPECT_EQ(m_rejects.Get("BIN"), RejectCounts{});
    EXPECT_EQ(m_rejects.Get("TEXT"), RejectCounts{});
}

TEST_F(Protocols, BinaryStreamScanning) {
    // A frame of 30 bytes whose last 20 are the start of a 22-byte frame.
    const std::string kChanceFront =
        "7E 7E 7E 1A 01 99 09 55 F8 1E 7E 7E 7E 12 01 DE 00 55 10 21 32 43 54 65 76 87 98 A9 BA "
        "CB";
    const Bytes frame = FromHex(kSelf1Station1);
    const std::string f = kSelf1Station1;
    struct Case {
        std::string input;
        ScanResult expected;
    };
    const Case cases[] = {
        {"", {}},
        {"7E", {}},
        {"7E 7E", {}},
        {"7E 7E 7E", {}},
        {"7E 7E 7E 24 01", {}},
        {"01 02 03", Skip(3, Reject::NoSync)},
        {"01 7E 7E 01 7E", Skip(4, Reject::NoSync)},  // up to a possible start
        {"01 02 7E 7E", Skip(2, Reject::NoSync)},
        {"01 02 " + f, Skip(2, Reject::NoSync)},
        {f + " 7E", Take(frame.size())},
        {"7E 7E 7E 05 01 02 03 04 05 06", Skip(10, {9, 1, 0, 0})},
        {"7E 7E 7E 06 01 0A 00 2A 00 00", Skip(10, {9, 0, 1, 0})},
        {"7E 7E 7E 06 01 0A 00 2A 00 00 " + f, Skip(10, {9, 0, 1, 0})},
        // Sync-like noise: every position starts a candidate of 130 bytes, each with a bad
        // CRC, up to the first that has not fully come.
        {ToHex(Bytes(300, 0x7E)), Skip(171, {0, 0, 171, 0})},
        // The front announces more than has come, but a valid frame follows inside it: the
        // front gives up its first byte, as one whose CRC is wrong.
        {"7E 7E 7E FF 01 02 " + f, Skip(1, {0, 0, 1, 0})},
        {"7E " + f, Skip(1, {0, 0, 1, 0})},
        {"7E 7E " + f, Skip(1, {0, 0, 1, 0})},
        // A complete front whose CRC matched by chance, with the sync of another frame inside
        // its span: it waits until that frame can be judged, and gives way to it.
        {kChanceFront, {}},
        {kChanceFront + " 3C CD", Skip(1, {0, 0, 1, 0})},
        {kChanceFront + " 3C CE", Take(30)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostproto::ScanBin(FromHex(c.input)), c.expected) << c.input;
    }
}

TEST_F(Protocols, FramesAreFoundInSyncLikeNoise) {
    std::mt19937 random(3);
    const std::vector<Bytes> frames = BinFrames();
    for (int round = 0; round < 50; ++round) {
        Bytes stream;
        Bytes noise;
        std::vector<std::string> expected;
        for (int k = 0; k < 4; ++k) {
            Bytes piece(random() % 120);
            for (auto& b : piece) {
                b = random() % 3 != 0 ? 0x7E : static_cast<std::uint8_t>(random());
            }
            const Bytes& frame = frames[random() % frames.size()];
            stream = Concat({stream, piece, frame});
            noise = Concat({noise, piece});
            expected.push_back(ToHex(frame));
        }
        m_recorder.Clear();
        m_rejects.Reset();
        const Turn turn = Feed(m_bin, stream);
        ASSERT_EQ(m_recorder.Hex(), expected) << ToHex(stream);
        EXPECT_EQ(ToHex(turn.skipped), ToHex(noise));
        EXPECT_TRUE(turn.held.empty());
        EXPECT_EQ(m_rejects.Get("BIN").Total(), noise.size());
    }
}

TEST_F(Protocols, TextStreamScanning) {
    const std::string& sample = kTextSamples[6];
    Bytes unclosed = ToBytes("ST 12345678 ");
    while (unclosed.size() < hostproto::kTextMaxFrame) {
        unclosed.push_back('A');
    }
    struct Case {
        Bytes input;
        ScanResult expected;
    };
    const Case cases[] = {
        {{}, {}},
        {ToBytes("S"), {}},
        {ToBytes("ST 6006"), {}},
        {ToBytes("ST 60066765 PF5 ce"), {}},
        {ToBytes("ST 60066765 PF5 ceN"), {}},
        {FromHex("CC"), {}},
        {FromHex("CC 53 54 FF 60 06"), {}},
        {FromHex("CC 53 54 FF 60 06 67 65 CC 6A"), {}},
        {ToBytes("xyz" + sample), Skip(3, Reject::NoSync)},
        {ToBytes("SX"), Skip(2, Reject::NoSync)},
        // An "S" or a field mark that cannot begin a frame goes with the bytes around it.
        {ToBytes("xSTSTx" + sample), Skip(6, Reject::NoSync)},
        {Concat({FromHex("CC 53 54 21 CC 53"), ToBytes(sample)}), Skip(6, Reject::NoSync)},
        {FromHex("CC 53 53"), Skip(2, Reject::NoSync)},
        {ToBytes(sample + "ST"), Take(sample.size())},
        // A rejected byte takes with it what follows up to the next possible start.
        {ToBytes("ST 60066765 PF5 5 cfNN"), Skip(22, {21, 0, 1, 0})},
        {ToBytes("ST 60066765 PF5 5 cfNNST"), Skip(22, {21, 0, 1, 0})},
        {ToBytes("ST 6006\x01"), Skip(8, {7, 0, 0, 1})},
        {FromHex("CC 53 54 FF 6A"), Skip(5, {4, 0, 0, 1})},
        {FromHex("CC 53 54 FF 60 06 67 65 CC 01"), Skip(10, {9, 0, 0, 1})},
        // A frame that lost its end gives way to the next frame's head.
        {ToBytes("ST 60066765 PF" + sample), Skip(14, Reject::BadFormat)},
        {Concat({FromHex("CC 53 54 FF 60 06"), FromHex(kBcdSelfReport)}),
         Skip(6, Reject::BadFormat)},
        {Bytes(unclosed.begin(), unclosed.end() - 1), {}},
        {unclosed, Skip(unclosed.size(), {unclosed.size() - 1, 1, 0, 0})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostproto::ScanText(c.input), c.expected) << ToHex(c.input);
    }
}

TEST_F(Protocols, ChecksumCharactersCarryTheNibblesOfTheNegatedSum) {
    EXPECT_EQ(ToHex(wire::text::Checksum(ToBytes("ST 60066765 PF5 5 ")).data(), 2),
              ToHex(ToBytes("ce")));
    // Sum 0xF0: c = 0x10, whose high nibble 1 gives 0x61; a sum of 0xFF gives 0x60 0x61.
    EXPECT_EQ(ToHex(wire::text::Checksum(FromHex("F0")).data(), 2), "61 60");
    EXPECT_EQ(ToHex(wire::text::Checksum(FromHex("FF")).data(), 2), "60 61");
    EXPECT_EQ(ToHex(wire::text::Checksum({}).data(), 2), "60 60");
}

TEST_F(Protocols, HandleFrameChecksWhateverItIsGiven) {
    const Bytes inputs[] = {{},
                            FromHex("7E"),
                            FromHex("7E 7E 7E 06 01 0A 00 2A 00 00"),
                            Bytes(300, 0x7E),
                            ToBytes("ST 12345678 xxNN"),
                            Bytes(2000, 'S')};
    for (const auto& in : inputs) {
        const CExByteArray frame(in.data(), static_cast<int>(in.size()));
        EXPECT_EQ(m_bin.HandleFrame(frame, nullptr), 0);
        EXPECT_EQ(m_text.HandleFrame(frame, nullptr), 0);
    }
    EXPECT_TRUE(m_recorder.Frames().empty());
    EXPECT_GT(m_rejects.Get("BIN").badFormat, 0u);
    EXPECT_GT(m_rejects.Get("TEXT").badFormat, 0u);
}

TEST_F(Protocols, RawSendsCommandBytesAsTheyAreAndTakesNoFrames) {
    hostproto::CRawProtocol raw;
    const Bytes bytes = FromHex("7E 7E 01 FF");
    CExByteArray command(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(raw.BuildCommand(command, 42), "7E 7E 01 FF");
    EXPECT_EQ(ToHex(command), "7E 7E 01 FF");
    EXPECT_EQ(raw.DescribeCommand(command), "7E 7E 01 FF");
    const Turn turn = Feed(raw, FromHex(kSelf1Station1));
    EXPECT_EQ(ToHex(turn.skipped), ToHex(FromHex(kSelf1Station1)));
    EXPECT_TRUE(m_recorder.Frames().empty());
}

TEST_F(Protocols, RegisteredByName) {
    host::UnregisterAllProtocols();
    hostproto::RegisterHostProtocols();
    EXPECT_TRUE(dynamic_cast<hostproto::CBinProtocol*>(CProtocol::CreateNew("BIN", nullptr).get()));
    EXPECT_TRUE(
        dynamic_cast<hostproto::CTextProtocol*>(CProtocol::CreateNew("TEXT", nullptr).get()));
    EXPECT_TRUE(dynamic_cast<hostproto::CRawProtocol*>(CProtocol::CreateNew("RAW", nullptr).get()));
    host::UnregisterAllProtocols();
}

namespace {

// A protocol whose command text names the factory that made it.
class NamedProtocol : public CProtocol {
public:
    explicit NamedProtocol(std::string name) : m_name(std::move(name)) {}
    std::string BuildCommand(CExByteArray&, std::uint32_t) override { return m_name; }

private:
    std::string m_name;
};

host::ProtocolFactory Named(const std::string& name) {
    return [name](CRTUDef*) { return std::make_unique<NamedProtocol>(name); };
}

// One thread that looks up, when asked, protocol "P" (the name of its factory) and the
// protocol list of channel 1's record; "" for what it does not find.
class LookingThread {
public:
    LookingThread()
        : m_thread([this] {
              std::unique_lock lock(m_mutex);
              for (;;) {
                  m_cv.wait(lock, [this] { return m_asked || m_done; });
                  if (m_done) {
                      return;
                  }
                  m_seen = {};
                  CExByteArray none;
                  if (auto p = CProtocol::CreateNew("P", nullptr)) {
                      m_seen.first = p->BuildCommand(none, 0);
                  }
                  if (auto r = CCommChannelRT::GetCommChannelRT(CCommChannel::GetName(1, "A", 0))) {
                      m_seen.second = r->m_strProtocols;
                  }
                  m_asked = false;
                  m_cv.notify_all();
              }
          }) {}
    ~LookingThread() {
        {
            std::scoped_lock lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    LookingThread(const LookingThread&) = delete;
    LookingThread& operator=(const LookingThread&) = delete;

    std::pair<std::string, std::string> LookUp() {
        std::unique_lock lock(m_mutex);
        m_asked = true;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return !m_asked; });
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_asked = false;
    bool m_done = false;
    std::pair<std::string, std::string> m_seen;
    std::thread m_thread;
};

}  // namespace

// A channel's thread keeps what it looked up; whatever the host changes after that, on
// another thread, its next look-up sees.
TEST_F(Protocols, ChangedRegistriesReachAThreadThatLookedUpBefore) {
    host::UnregisterAllProtocols();
    host::ClearChannels();
    CCommChannel record;
    record.m_nChannel = 1;
    record.m_strName = "A";
    const auto change = [&record](const char* factory, const char* protocols) {
        if (factory != nullptr) {
            host::RegisterProtocol("P", Named(factory));
            record.m_strProtocols = protocols;
            host::PutChannel(record);
        } else {
            host::UnregisterProtocol("P");
            host::RemoveChannel(CCommChannel::GetName(1, "A", 0));
        }
    };
    struct Step {
        const char* factory;  // null: both removed
        const char* protocols;
    };
    const Step steps[] = {{"first", "BIN"}, {"second", "TEXT"}, {nullptr, ""}, {"third", "RAW"}};
    LookingThread channel;
    EXPECT_EQ(channel.LookUp(), std::make_pair(std::string(), std::string()));
    for (const Step& step : steps) {
        change(step.factory, step.protocols);
        const auto expected = std::make_pair(std::string(step.factory ? step.factory : ""),
                                             std::string(step.protocols));
        EXPECT_EQ(channel.LookUp(), expected);
        EXPECT_EQ(channel.LookUp(), expected);  // kept
    }
    host::UnregisterAllProtocols();
    host::ClearChannels();
}

// --- through a channel's receive pass ---

namespace {

class ChannelProtocols : public ChannelTest {
protected:
    ChannelProtocols() {
        hostproto::RegisterHostProtocols();
        PutRecord("BIN TEXT");
    }

    // The frames the generators appended come in over the port, as an RTU would send them
    // (bytes appended between passes are not new to the next pass).
    void SendGenerated() {
        m_port->QueueRead(ToBytes(m_channel->m_arrRecv));
        m_channel->m_arrRecv.RemoveAll();
        m_channel->SingleStep();
    }

    // The frames decoded from `stream` on an empty channel when it arrives in two reads,
    // cut after `cut` bytes.
    std::vector<std::string> InTwoReads(const Bytes& stream, std::size_t cut) {
        m_recorder.Clear();
        m_channel->m_arrRecv.RemoveAll();
        m_port->QueueRead(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
        m_port->QueueRead(Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
        m_channel->SingleStep();
        m_channel->SingleStep();
        return m_recorder.Hex();
    }

    std::vector<std::string> Kinds() const {
        std::vector<std::string> kinds;
        for (const auto& f : m_recorder.Frames()) {
            kinds.push_back(f.protocol + " " + f.kind + " " + f.station);
        }
        return kinds;
    }

    // The passes run here count into the channel's counters, as in the host's loop.
    host::CRejectCounters& Rejects() const { return host::Side(*m_channel).Rejects(); }

    ScopedTimeZone m_zone{kChinaTime};
    Recorder m_recorder;
    host::CCountRejectsInto m_counting{host::Side(*m_channel).Rejects(), m_channel.get()};
};

}  // namespace

TEST_F(ChannelProtocols, NoiseBeforeAndBetweenFramesIsSkippedAndCounted) {
    // Noise of bytes that can start no frame, so each protocol's count is exact.
    std::mt19937 random(7);
    auto noise = [&random](std::size_t n) {
        Bytes b;
        while (b.size() < n) {
            const auto v = static_cast<std::uint8_t>(random());
            if (v != 0x7E && v != 'S' && v != 0xCC) {
                b.push_back(v);
            }
        }
        return b;
    };
    const Bytes n1 = noise(37), n2 = noise(101), n3 = noise(5);
    const Bytes bin = FromHex(kSelf1Station1);
    const Bytes text = ToBytes(kTextSamples[3]);
    m_port->QueueRead(Concat({n1, bin, n2, text, n3}));
    m_channel->SingleStep();

    EXPECT_EQ(Kinds(), (std::vector<std::string>{"BIN self-report 1", "TEXT text 60066765"}));
    EXPECT_EQ(m_recorder.Frames()[0].channel, 5);
    EXPECT_EQ(ToHex(m_channel->m_arrRecv), ToHex(Concat({n1, n2, n3})));
    const std::size_t noiseBytes = n1.size() + n2.size() + n3.size();
    // Bytes BIN leaves to TEXT are not BIN's rejections; what neither takes counts once.
    EXPECT_EQ(Rejects().Get("BIN"), RejectCounts{});
    EXPECT_EQ(Rejects().Get("TEXT"), (RejectCounts{noiseBytes, 0, 0, 0}));
    // Offered again with more bytes, nothing is counted twice.
    m_port->QueueRead(n3);
    m_channel->SingleStep();
    EXPECT_EQ(Rejects().Get("TEXT"), (RejectCounts{noiseBytes + n3.size(), 0, 0, 0}));
}

TEST_F(ChannelProtocols, FramesSurviveRandomNoiseAndDamagedFrames) {
    std::mt19937 random(11);
    Bytes stream;
    std::vector<std::string> expected;
    for (int round = 0; round < 20; ++round) {
        Bytes noise(random() % 40);
        for (auto& b : noise) {
            b = static_cast<std::uint8_t>(random());
        }
        Bytes lying = FromHex(kWindStep0010);
        lying[3] = 0xFF;
        const Bytes frame = round % 2 ? FromHex(kWind1Second) : FromHex(kBcdSelfReport);
        // What follows on the line shows the lying header to be a lie; until then the
        // frame behind it waits, as it would had the bytes come in one read.
        stream = Concat({noise, lying, frame, Bytes(hostproto::kBinMaxFrame, 0)});
        m_recorder.Clear();
        m_port->QueueRead(stream);
        m_channel->SingleStep();
        ASSERT_EQ(m_recorder.Hex(), std::vector<std::string>{ToHex(frame)}) << ToHex(stream);
        m_channel->m_arrRecv.RemoveAll();
    }
}

TEST_F(ChannelProtocols, AFrameCutByTheRadioIsDecodedInThePassOfItsLastByte) {
    const Bytes frame = FromHex(kWindStep0010);
    const Bytes text = ToBytes(kTextSamples[1]);
    m_port->QueueRead(Bytes(frame.begin(), frame.begin() + 30));
    m_port->QueueRead(
        Concat({Bytes(frame.begin() + 30, frame.end()), Bytes(text.begin(), text.begin() + 9)}));
    m_port->QueueRead(Bytes(text.begin() + 9, text.end()));
    m_channel->SingleStep();
    EXPECT_TRUE(Kinds().empty());
    EXPECT_EQ(m_channel->m_arrRecv.GetSize(), 30);
    m_channel->SingleStep();
    EXPECT_EQ(Kinds(), std::vector<std::string>{"BIN wind 10"});
    m_channel->SingleStep();
    EXPECT_EQ(Kinds(), (std::vector<std::string>{"BIN wind 10", "TEXT text 60066765"}));
    EXPECT_TRUE(m_channel->m_arrRecv.IsEmpty());
    // The piece of the binary frame that BIN waited on was never offered to TEXT.
    EXPECT_EQ(Rejects().Get("TEXT"), RejectCounts{});
    EXPECT_EQ(Rejects().Get("BIN"), RejectCounts{});
}

// Whether a long text frame is decoded does not depend on how it was cut into reads: the
// longest frame the text protocol waits for fits in what the channel keeps.
TEST_F(ChannelProtocols, LongTextFramesDecodeAlikeInOneReadAndInPieces) {
    static_assert(hostproto::kTextMaxFrame <= vhf::CNewestBytes::kMaxKept);
    auto longText = [](std::size_t size) {
        std::string text = "ST 60066765 PF5 ";
        while (text.size() + 4 < size) {
            text += text.size() + 7 == size ? "11 " : "1 ";
        }
        text += "ccNN";
        Bytes frame = ToBytes(text);
        hostproto::RepairTextChecksum(frame);
        return frame;
    };
    for (const std::size_t size : {999U, 1000U, 1001U, 1002U, 1024U}) {
        SCOPED_TRACE(size);
        const Bytes frame = longText(size);
        ASSERT_EQ(frame.size(), size);
        std::vector<std::size_t> decoded;
        // In one read, and all but its last byte first.
        for (const std::size_t cut : {size, size - 1}) {
            decoded.push_back(InTwoReads(frame, cut).size());
        }
        EXPECT_EQ(decoded[0], decoded[1]);
        EXPECT_EQ(decoded[0], size <= hostproto::kTextMaxFrame ? 1U : 0U);
    }
}

// Sync-like junk whose length byte and CRC happen to fit announces a frame that holds
// real frames. Frames do not nest: the real ones are decoded, whether the junk arrives in
// one read or cut anywhere.
TEST_F(ChannelProtocols, RealFramesInsideAChanceMatchAreDecodedHoweverTheBytesAreCut) {
    const Bytes real = FromHex(kSelf1Station1);
    const Bytes after = FromHex(kWind1Second);
    Bytes junk = FromHex("7E 7E 7E FF");
    junk.resize(100, 0x7E);
    junk.insert(junk.end(), real.begin(), real.end());
    junk.resize(hostproto::kBinMaxFrame, 0xFF);
    hostproto::RepairBinCrc(junk);
    ASSERT_TRUE(hostproto::DecodeBin(junk).has_value());
    const Bytes stream = Concat({junk, after});
    for (const std::size_t cut : {stream.size(), std::size_t{50}, std::size_t{100},
                                  std::size_t{150}, hostproto::kBinMaxFrame - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(InTwoReads(stream, cut), (std::vector<std::string>{ToHex(real), ToHex(after)}));
    }
}

// Junk whose CRC happens to match over the junk and the first 20 bytes of the frame of
// station 222. Those bytes were never next to each other on the line (the frame of station
// 111 lies between them), and in one read the junk's span would swallow the start of that
// frame: neither cut nor read ever gives the junk as a frame.
TEST_F(ChannelProtocols, AChanceMatchAcrossATakenFrameOrOverAFrameStartIsNeverTaken) {
    const Bytes junk = FromHex("7E 7E 7E 1A 01 99 09 55 F8 1E");
    const Bytes f111 = FromHex("7E 7E 7E 06 01 6F 00 55 6B 6F");
    const Bytes f222 = FromHex("7E 7E 7E 12 01 DE 00 55 10 21 32 43 54 65 76 87 98 A9 BA CB 3C CD");
    const Bytes f333 = FromHex("7E 7E 7E 10 01 4D 01 55 01 02 03 04 05 06 07 08 09 0A 4B 82");
    Bytes chance = Concat({junk, Bytes(f222.begin(), f222.begin() + 20)});
    ASSERT_TRUE(hostproto::DecodeBin(chance).has_value());

    const Bytes stream = Concat({junk, f111, f222, f333});
    ASSERT_EQ(stream.size(), 62U);
    const std::vector<std::string> real = {ToHex(f111), ToHex(f222), ToHex(f333)};
    for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(InTwoReads(stream, cut), real);
    }
    const Bytes swallowing = Concat({junk, f222, f333});
    for (const std::size_t cut : {swallowing.size(), std::size_t{30}}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(InTwoReads(swallowing, cut),
                  (std::vector<std::string>{ToHex(f222), ToHex(f333)}));
    }
}

// Real frames of both protocols among random junk rich in sync bytes, cut into reads of
// random sizes: every real frame is decoded, in one read and in the cuts alike.
TEST_F(ChannelProtocols, RealFramesAmongJunkAreAllDecodedHoweverTheBytesAreCut) {
    std::mt19937 random(26);
    const std::vector<Bytes> kinds = {FromHex(kSelf1Station1), FromHex(kWind1Second),
                                      FromHex(kBcdSelfReport), ToBytes(kTextSamples[3])};
    Bytes stream;
    std::vector<std::string> real;
    for (int i = 0; i < 300; ++i) {
        Bytes junk(random() % 60);
        for (std::uint8_t& b : junk) {
            const unsigned r = random() % 8;
            b = r < 3 ? 0x7E : r == 3 ? 'S' : static_cast<std::uint8_t>(random());
        }
        const Bytes& frame = kinds[random() % kinds.size()];
        stream.insert(stream.end(), junk.begin(), junk.end());
        stream.insert(stream.end(), frame.begin(), frame.end());
        real.push_back(ToHex(frame));
    }
    // What follows the last frame settles every header still waiting.
    stream.resize(stream.size() + hostproto::kBinLongestWait, 0);
    std::sort(real.begin(), real.end());
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut);
        m_recorder.Clear();
        m_channel->m_arrRecv.RemoveAll();
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n =
                cut ? std::min<std::size_t>(1 + random() % 300, stream.size() - at) : stream.size();
            m_port->QueueRead(Bytes(stream.begin() + static_cast<long>(at),
                                    stream.begin() + static_cast<long>(at + n)));
            m_channel->SingleStep();
            at += n;
        }
        std::vector<std::string> decoded = m_recorder.Hex();
        std::sort(decoded.begin(), decoded.end());
        EXPECT_EQ(decoded, real);
    }
}

TEST_F(ChannelProtocols, EveryGeneratorsFramesDecode) {
    SetNow(CTime(2026, 3, 14, 10, 5, 37));
    m_channel->GetSelfReport();
    m_channel->GetSelfReport1();
    m_channel->GetWindReport();
    m_channel->GetWindReport1();
    m_channel->GetHourHisReport();
    m_channel->GetKVSRSelfReport();
    m_channel->GetKVSRBDSelfReport();
    m_channel->GetKVSRCallReport();
    m_channel->GetKVSRReqChReport();
    m_channel->GetKVSRReqSensorParaReport();
    m_channel->GetKVSRAckModiWBaseReport();
    m_channel->GetKVSRHisDataReport();
    m_channel->GetKVSRReqRainPara();
    m_channel->GetKVSRConfRainPara();
    SendGenerated();

    std::map<std::string, int> kinds;
    for (const auto& f : m_recorder.Frames()) {
        ++kinds[f.protocol + " " + f.kind];
        if (f.kind == "self-report" && f.station == "10") {
            EXPECT_EQ(LocalTime(*f.timestamp), "2026-03-14 10:05:00");
            EXPECT_EQ(f.items.size(), 12u);
        }
    }
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"BIN self-report", 1 + 7},
                                                 {"BIN wind", 72 + 4},
                                                 {"BIN hourly-history", 30},
                                                 {"TEXT text", 8},
                                                 {"TEXT bcd", 1}}));
    EXPECT_TRUE(m_channel->m_arrRecv.IsEmpty());
    EXPECT_EQ(Rejects().Get("TEXT"), RejectCounts{});
    const RejectCounts bin = Rejects().Get("BIN");
    EXPECT_EQ(bin.Total(), bin.noSync) << "BIN passes the text frames on, and only them";
}

TEST_F(ChannelProtocols, TimestampsReadBackInAnyZone) {
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    SetNow(CTime(2026, 7, 1, 12, 34, 56));
    m_channel->GetSelfReport();
    m_channel->GetWindReport1();
    SendGenerated();
    ASSERT_EQ(m_recorder.Frames().size(), 5u);
    for (const auto& f : m_recorder.Frames()) {
        EXPECT_EQ(LocalTime(*f.timestamp), "2026-07-01 12:34:00");
    }
}

// In the host's loop each channel counts what its own protocols reject: noise on one
// channel's port shows on that channel only.
TEST_F(ChannelProtocols, EachChannelInTheHostsLoopCountsItsOwnRejections) {
    CVHFAcq other(nullptr);
    other.m_nChannel = 6;
    other.m_strChannel = "VHF6";
    CCommChannel record = m_record;
    record.m_nChannel = other.m_nChannel;
    record.m_strName = other.m_strChannel;
    host::PutChannel(record);
    auto otherPort = std::make_unique<host::CMemoryPort>();
    host::CMemoryPort* quiet = otherPort.get();
    host::Side(other).SetPort(std::move(otherPort));
    quiet->QueueRead(ToBytes(std::string("ST 60066765 PF5 5 ceNN")));
    for (CZELAcqThread* channel :
         {static_cast<CZELAcqThread*>(m_channel.get()), static_cast<CZELAcqThread*>(&other)}) {
        host::Side(*channel).SetPollInterval(std::chrono::milliseconds(1));
    }
    const Bytes noise(100, 0x00);  // starts no frame of either protocol
    m_port->QueueRead(noise);

    ASSERT_TRUE(m_channel->CreateThread());
    ASSERT_TRUE(other.CreateThread());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((Rejects().Get("TEXT").noSync < noise.size() || m_recorder.Frames().empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_channel->RequestStop();
    other.RequestStop();
    m_channel->Join();
    other.Join();

    // The noise once, by the last protocol; the other channel's text frame, which BIN
    // left to TEXT, not at all.
    EXPECT_EQ(Rejects().Get("BIN"), RejectCounts{});
    EXPECT_EQ(Rejects().Get("TEXT"), (RejectCounts{noise.size(), 0, 0, 0}));
    EXPECT_EQ(host::Side(other).Rejects().Get("BIN"), RejectCounts{});
    EXPECT_EQ(host::Side(other).Rejects().Get("TEXT"), RejectCounts{});
}

namespace {

// Each channel's frames reach the sink that channel was given, and only those; a channel
// without one, and a frame decoded outside any channel, reach the default sink.
TEST_F(Protocols, DecodedFramesReachTheirOwnChannelsSink) {
    CZELAcqThread first;
    CZELAcqThread second;
    CZELAcqThread plain;
    first.m_nChannel = 1;
    second.m_nChannel = 2;
    plain.m_nChannel = 3;
    std::vector<int> firstSeen;
    std::vector<int> secondSeen;
    hostproto::SetFrameSink(host::Side(first),
                            [&](const DecodedFrame& f) { firstSeen.push_back(f.channel); });
    hostproto::SetFrameSink(host::Side(second),
                            [&](const DecodedFrame& f) { secondSeen.push_back(f.channel); });

    const Bytes bytes = FromHex(kSelf1Station1);
    const CExByteArray frame(bytes.data(), static_cast<int>(bytes.size()));
    for (CZELAcqThread* thread :
         {&first, &second, &second, &plain, static_cast<CZELAcqThread*>(nullptr)}) {
        EXPECT_EQ(m_bin.HandleFrame(frame, thread), 1);
    }
    EXPECT_EQ(firstSeen, std::vector<int>({1}));
    EXPECT_EQ(secondSeen, std::vector<int>({2, 2}));
    std::vector<int> defaultSeen;
    for (const DecodedFrame& f : m_recorder.Frames()) {
        defaultSeen.push_back(f.channel);
    }
    EXPECT_EQ(defaultSeen, std::vector<int>({3, 0}));

    // Taken away again: the channel's frames go to the default sink.
    hostproto::SetFrameSink(host::Side(first), nullptr);
    EXPECT_EQ(m_bin.HandleFrame(frame, &first), 1);
    EXPECT_EQ(firstSeen.size(), 1U);
    EXPECT_EQ(m_recorder.Frames().size(), 3U);
}

TEST_F(Protocols, ASinkThatDecodesWhileTakingAFrameLeavesThatFrameAsItWas) {
    // Protocol objects of one thread decode into the same storage; a sink that decodes
    // another frame, of either protocol, while it holds one must not see it change.
    const Bytes outer = FromHex(kSelf1Station1);
    const Bytes inner = FromHex(kWind1Second);
    const Bytes text = ToBytes(kTextSamples[0]);
    CZELAcqThread thread;
    thread.m_nChannel = 4;
    std::vector<std::string> seen;
    int depth = 0;
    hostproto::SetFrameSink(host::Side(thread), [&](const DecodedFrame& f) {
        const std::string before =
            ToHex(f.bytes) + " " + f.station + " " + std::to_string(f.items.size());
        if (depth++ == 0) {
            for (const Bytes* b : {&inner, &text}) {
                const CExByteArray nested(b->data(), static_cast<int>(b->size()));
                hostproto::CBinProtocol bin;
                hostproto::CTextProtocol txt;
                EXPECT_EQ(
                    (b == &text ? static_cast<CProtocol&>(txt) : bin).HandleFrame(nested, &thread),
                    1);
            }
        }
        EXPECT_EQ(ToHex(f.bytes) + " " + f.station + " " + std::to_string(f.items.size()), before);
        seen.push_back(ToHex(f.bytes));
    });
    const CExByteArray frame(outer.data(), static_cast<int>(outer.size()));
    EXPECT_EQ(m_bin.HandleFrame(frame, &thread), 1);
    EXPECT_EQ(seen, std::vector<std::string>({ToHex(inner), ToHex(text), ToHex(outer)}));
    // The next frame of the thread decodes as any other.
    depth = 1;
    seen.clear();
    EXPECT_EQ(m_bin.HandleFrame(frame, &thread), 1);
    EXPECT_EQ(seen, std::vector<std::string>({ToHex(outer)}));
    hostproto::SetFrameSink(host::Side(thread), nullptr);
}

TEST_F(Protocols, APassesObjectsTakeTheStorageItsThreadKeptFromTheLastPass) {
    // The channel record and the protocol objects a pass makes and deletes come from the
    // thread's blocks: the next object of a size takes the block the last one left.
    host::UnregisterAllProtocols();
    hostproto::RegisterHostProtocols();
    CCommChannel record;
    record.m_nChannel = 9;
    record.m_strProtocols = "BIN TEXT";
    host::PutChannel(record);
    const std::string key = CCommChannel::GetName(9, "", 0);
    const auto pass = [&] {
        std::vector<const void*> at;
        std::unique_ptr<CCommChannel> channel = CCommChannelRT::GetCommChannelRT(key);
        at.push_back(channel.get());
        EXPECT_EQ(channel->m_strProtocols, "BIN TEXT");
        channel.reset();
        for (const char* name : {"BIN", "TEXT", "RAW"}) {
            std::unique_ptr<CProtocol> protocol = CProtocol::CreateNew(name, nullptr);
            at.push_back(protocol.get());
        }
        return at;
    };
    std::thread([&] {
        const std::vector<const void*> first = pass();
        const int kept = host::ThreadBlocksKept();
        EXPECT_GE(kept, 2);  // the record's and the protocols' sizes
        EXPECT_EQ(pass(), first);
        EXPECT_EQ(host::ThreadBlocksKept(), kept);
        // Blocks of a size beyond the largest kept, and beyond the slots, are freed.
        host::GiveThreadBlock(host::TakeThreadBlock(host::kThreadBlocksLargest + 1),
                              host::kThreadBlocksLargest + 1);
        EXPECT_EQ(host::ThreadBlocksKept(), kept);
        std::vector<void*> more;
        for (std::size_t size = 100; size < 108; ++size) {
            more.push_back(host::TakeThreadBlock(size));
        }
        for (std::size_t i = 0; i < more.size(); ++i) {
            host::GiveThreadBlock(more[i], 100 + i);
        }
        EXPECT_EQ(host::ThreadBlocksKept(), 4);
    }).join();  // the thread's blocks go with it (the address sanitizer's leak check)
    host::UnregisterAllProtocols();
    host::ClearChannels();
}

}  // namespace
