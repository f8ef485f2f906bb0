#include "Fixture.h"
#include "vhf/NewestBytes.h"

using vztest::Bytes;
using vztest::ChannelTest;
using vztest::FakeProtocol;
using vztest::FromHex;
using vztest::ToBytes;
using vztest::ToHex;

namespace {

// A protocol of frames "AA <n> <n bytes>": bytes before an AA are skipped in one piece.
void LengthFramed(FakeProtocol& p, std::vector<std::string>* handled) {
    p.extract = vztest::ExtractLengthFramed;
    p.handle = [handled](const CExByteArray& f, CZELAcqThread*) { handled->push_back(ToHex(f)); };
}

// Skips one byte per call, whatever it is.
void SkipOne(FakeProtocol& p) {
    p.extract = [](const CExByteArray& w, CExByteArray& skipped, CExByteArray&) {
        skipped.Add(w.GetData(), 1);
    };
}

class ReceivePass : public ChannelTest {
protected:
    // Counts command passes: the pass ends with one GetCommChState query.
    int CommandPasses() const { return m_port->StateCount(); }
    std::vector<std::string> m_handled;
};

}  // namespace

TEST_F(ReceivePass, ClosedPortThatStaysClosedEndsThePass) {
    PutRecord("P");
    RegisterFake("P", [this](FakeProtocol& p) { LengthFramed(p, &m_handled); });
    m_channel->CloseComm();
    m_port->SetOpenFails(true);
    m_channel->m_bTest = true;
    const int reads = m_port->ReadCount();
    m_channel->SingleStep();
    EXPECT_EQ(m_channel->m_hComm, -1);
    EXPECT_EQ(m_port->ReadCount(), reads);
    EXPECT_EQ(CommandPasses(), 0);
    EXPECT_EQ(m_channel->m_nLastMinute, -1) << "test scheduler must not run";

    m_port->SetOpenFails(false);
    m_port->QueueRead(FromHex("AA 01 33"));
    m_channel->SingleStep();
    EXPECT_NE(m_channel->m_hComm, -1);
    EXPECT_EQ(m_handled, std::vector<std::string>{"AA 01 33"});
}

TEST_F(ReceivePass, NothingNewMeansNoDispatchButTheCommandPassRuns) {
    PutRecord("P");
    int created = 0;
    RegisterFake("P", [&](FakeProtocol& p) {
        ++created;
        LengthFramed(p, &m_handled);
    });
    m_port->QueueRead(FromHex("AA 03 01"));  // the start of a frame
    m_channel->SingleStep();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(CommandPasses(), 1);

    m_channel->SingleStep();  // nothing arrives
    EXPECT_EQ(created, 1);
    EXPECT_EQ(CommandPasses(), 2);
    EXPECT_EQ(ToHex(m_channel->m_arrRecv), "AA 03 01");

    m_port->SetReadFails(true);  // a failed read: no dispatch either, command pass still runs
    m_port->QueueRead(vztest::FromHex("03 02"));
    m_channel->SingleStep();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(CommandPasses(), 3);
}

TEST_F(ReceivePass, FrameSplitAcrossPassesIsHandedOnWhenItsLastByteArrives) {
    PutRecord("P");
    RegisterFake("P", [this](FakeProtocol& p) { LengthFramed(p, &m_handled); });
    m_port->QueueRead(FromHex("AA 03 01"));
    m_port->QueueRead(FromHex("02"));
    m_port->QueueRead(FromHex("03 AA 01 09"));
    m_channel->SingleStep();
    m_channel->SingleStep();
    EXPECT_TRUE(m_handled.empty());
    m_channel->SingleStep();
    EXPECT_EQ(m_handled, (std::vector<std::string>{"AA 03 01 02 03", "AA 01 09"}));
    EXPECT_TRUE(m_channel->m_arrRecv.IsEmpty());
}

TEST_F(ReceivePass, NoRecordMeansNoDispatchNoCommandPassButABoundedBuffer) {
    int created = 0;
    RegisterFake("P", [&](FakeProtocol&) { ++created; });
    m_port->QueueRead(Bytes(600, 0x11));
    m_channel->SingleStep();
    EXPECT_EQ(m_channel->m_arrRecv.GetSize(), 600);
    m_port->QueueRead(Bytes(600, 0x22));
    m_channel->SingleStep();
    EXPECT_EQ(created, 0);
    EXPECT_EQ(CommandPasses(), 0);
    ASSERT_EQ(m_channel->m_arrRecv.GetSize(), 1000);
    EXPECT_EQ(m_channel->m_arrRecv[0], 0x11);
    EXPECT_EQ(m_channel->m_arrRecv[400], 0x22);
}

TEST_F(ReceivePass, ProtocolsRunInListOrderOnWhatTheEarlierOnesLeft) {
    PutRecord("FIRST, missing;SECOND");
    std::vector<std::string> events;
    RegisterFake("FIRST", [&](FakeProtocol& p) {
        p.extract = [&](const CExByteArray& w, CExByteArray& skipped, CExByteArray& frame) {
            events.push_back("first sees " + ToHex(w));
            if (w[0] == 0xF1) {
                frame.Add(w.GetData(), 1);
            } else {
                skipped.Add(w.GetData(), 1);
            }
        };
        p.handle = [&](const CExByteArray& f, CZELAcqThread*) {
            events.emplace_back("first takes " + ToHex(f));
        };
        p.destroyed = [&] { events.emplace_back("first destroyed"); };
    });
    RegisterFake("SECOND", [&](FakeProtocol& p) {
        p.extract = [&](const CExByteArray& w, CExByteArray&, CExByteArray& frame) {
            events.push_back("second sees " + ToHex(w));
            frame.Add(w.GetData(), 1);
        };
        p.handle = [&](const CExByteArray& f, CZELAcqThread*) {
            events.emplace_back("second takes " + ToHex(f));
        };
        p.destroyed = [&] { events.emplace_back("second destroyed"); };
    });
    m_port->QueueRead(FromHex("01 F1 02"));
    m_channel->SingleStep();
    // The bytes on either side of the first protocol's frame were never next to each other
    // on the line: the second protocol is offered them apart.
    const std::vector<std::string> expected = {
        "first sees 01 F1 02", "first sees F1 02", "first takes F1",  "first sees 02",
        "first destroyed",     "second sees 01",   "second takes 01", "second sees 02",
        "second takes 02",     "second destroyed"};
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(m_channel->m_arrRecv.IsEmpty());
}

TEST_F(ReceivePass, WhenACallFillsBothOutputsOnlyTheSkippedBytesAreActedOn) {
    PutRecord("P");
    int calls = 0;
    RegisterFake("P", [&](FakeProtocol& p) {
        p.extract = [&](const CExByteArray& w, CExByteArray& skipped, CExByteArray& frame) {
            ++calls;
            if (frame.IsEmpty()) {
                frame.Add(w.GetData(), 1);  // stays untouched while skipped is acted on
            }
            skipped.Add(w.GetData(), 1);
        };
        p.handle = [&](const CExByteArray& f, CZELAcqThread*) { m_handled.push_back(ToHex(f)); };
    });
    m_port->QueueRead(FromHex("01 02"));
    m_channel->SingleStep();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(m_handled.empty());
    EXPECT_EQ(ToHex(m_channel->m_arrRecv), "01 02");
}

TEST_F(ReceivePass, BoundKeepsTheNewestThousandBytes) {
    struct Case {
        int arriving;
        int kept;
    };
    for (const Case c : {Case{1000, 1000}, Case{1001, 1000}, Case{5000, 1000}, Case{10, 10}}) {
        SCOPED_TRACE(c.arriving);
        PutRecord("");  // an empty list: nothing takes the bytes
        m_channel->m_arrRecv.RemoveAll();
        Bytes bytes(static_cast<std::size_t>(c.arriving));
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i);
        }
        m_port->QueueRead(bytes);
        m_channel->SingleStep();
        ASSERT_EQ(m_channel->m_arrRecv.GetSize(), c.kept);
        EXPECT_EQ(m_channel->m_arrRecv[c.kept - 1], bytes.back());
        EXPECT_EQ(m_channel->m_arrRecv[0], bytes[bytes.size() - static_cast<std::size_t>(c.kept)]);
    }
}

TEST_F(ReceivePass, LyingProtocolNeverConsumesMoreThanTheWorkBufferHolds) {
    PutRecord("LIAR");
    RegisterFake("LIAR", [&](FakeProtocol& p) {
        p.extract = [](const CExByteArray& w, CExByteArray&, CExByteArray& frame) {
            Bytes big(static_cast<std::size_t>(w.GetSize()) + 50, 0xEE);
            frame.Add(big);
        };
        p.handle = [&](const CExByteArray& f, CZELAcqThread*) {
            m_handled.push_back(std::to_string(f.GetSize()));
        };
    });
    m_port->QueueRead(FromHex("01 02 03"));
    m_channel->SingleStep();
    EXPECT_EQ(m_handled, std::vector<std::string>{"53"});
    EXPECT_TRUE(m_channel->m_arrRecv.IsEmpty());

    RegisterFake("LIAR", [](FakeProtocol& p) {
        p.extract = [](const CExByteArray& w, CExByteArray& skipped, CExByteArray&) {
            skipped.Add(Bytes(static_cast<std::size_t>(w.GetSize()) + 7, 0x44));
        };
    });
    m_port->QueueRead(FromHex("05 06"));
    m_channel->SingleStep();
    EXPECT_EQ(ToHex(m_channel->m_arrRecv), "44 44");
}

TEST_F(ReceivePass, OneByteSkippingThroughALargeBurstKeepsTheNewestBytes) {
    PutRecord("SKIP");
    RegisterFake("SKIP", SkipOne);
    Bytes burst(256 * 1024);
    for (std::size_t i = 0; i < burst.size(); ++i) {
        burst[i] = static_cast<std::uint8_t>(i * 7);
    }
    m_port->QueueRead(burst);
    m_channel->SingleStep();
    ASSERT_EQ(m_channel->m_arrRecv.GetSize(), 1000);
    EXPECT_EQ(vztest::ToBytes(m_channel->m_arrRecv), Bytes(burst.end() - 1000, burst.end()));
    EXPECT_LE(m_channel->m_arrRecv.GetCapacity(), std::size_t{4096});
}

// Skipped bytes gather in blocks, and the last protocol's are cut to the bound while it
// runs: whatever the sizes of the skips, a protocol after another sees everything the
// other skipped, in order, and the pass ends with the same newest bytes.
TEST_F(ReceivePass, BurstSkippedInPiecesOfAnySizeReachesTheLastProtocolWhole) {
    Bytes burst(20000);
    for (std::size_t i = 0; i < burst.size(); ++i) {
        burst[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    }
    for (const char* list : {"SKIP, PIECES", "SKIP, PIECES, WHOLE"}) {
        SCOPED_TRACE(list);
        PutRecord(list);
        RegisterFake("SKIP", SkipOne);
        Bytes piecesSaw;
        RegisterFake("PIECES", [&](FakeProtocol& p) {
            p.extract = [&, call = 0](const CExByteArray& w, CExByteArray& skipped,
                                      CExByteArray&) mutable {
                if (call == 0) {
                    piecesSaw = ToBytes(w);
                }
                static constexpr int kPieces[] = {1, 3, 700, 1, 1999, 64, 65, 1500, 2, 5000};
                const int n = kPieces[call++ % std::size(kPieces)];
                skipped.Add(w.GetData(), std::min(n, w.GetSize()));
            };
        });
        Bytes wholeSaw;
        RegisterFake("WHOLE", [&](FakeProtocol& p) {
            p.extract = [&](const CExByteArray& w, CExByteArray& skipped, CExByteArray&) {
                wholeSaw = ToBytes(w);
                skipped.Add(w.GetData(), w.GetSize());
            };
        });
        m_channel->m_arrRecv.RemoveAll();
        m_port->QueueRead(burst);
        m_channel->SingleStep();
        EXPECT_EQ(piecesSaw, burst);
        if (std::string(list).ends_with("WHOLE")) {
            EXPECT_EQ(wholeSaw, burst);
        }
        EXPECT_EQ(ToBytes(m_channel->m_arrRecv), Bytes(burst.end() - 1000, burst.end()));
        EXPECT_LE(m_channel->m_arrRecv.GetCapacity(), std::size_t{4096});
    }
}

TEST_F(ReceivePass, AFrameCutBesideSkippedBytesNeverReachesALaterCallOrProtocol) {
    PutRecord("A B");
    // A passes over every byte and, on 40, also cuts it as a frame.
    RegisterFake("A", [](FakeProtocol& p) {
        p.extract = [](const CExByteArray& w, CExByteArray& skipped, CExByteArray& frame) {
            if (w[0] == 0x40) {
                frame.Add(w.GetData(), 1);
            }
            skipped.Add(w.GetData(), 1);
        };
    });
    // B takes every byte as a frame of its own, appending to its frame output.
    RegisterFake("B", [this](FakeProtocol& p) {
        p.extract = [](const CExByteArray& w, CExByteArray&, CExByteArray& frame) {
            frame.Add(w.GetData(), 1);
        };
        p.handle = [this](const CExByteArray& f, CZELAcqThread*) { m_handled.push_back(ToHex(f)); };
    });
    m_port->QueueRead(FromHex("10 20 30 40"));
    m_channel->SingleStep();
    EXPECT_EQ(m_handled, (std::vector<std::string>{"10", "20", "30", "40"}));
    EXPECT_TRUE(m_channel->m_arrRecv.IsEmpty());
}

// Whatever the runs appended, the buffer ends as the newest bytes of all of them, and
// while appending it never holds much more than the bound.
TEST(NewestBytes, KeepsTheNewestBytesOfEveryRunAndStaysNearTheBound) {
    constexpr int kMax = vhf::CNewestBytes::kMaxKept;
    const std::vector<std::vector<int>> runs = {
        {},
        {1},
        {kMax},
        {kMax + 1},
        {3 * kMax},
        {999, 1, 1},
        {600, 600},
        {1, 1499, 1},
        {1500, 1},
        {1, 2, 3000, 4},
        {400, 400, 400, 400, 400},
        {kMax - 1, kMax - 1, kMax - 1},
    };
    for (const std::vector<int>& sizes : runs) {
        CExByteArray buffer;
        vhf::CNewestBytes bound(buffer);
        Bytes all;
        for (const int n : sizes) {
            Bytes run(static_cast<std::size_t>(n));
            for (std::size_t i = 0; i < run.size(); ++i) {
                run[i] = static_cast<std::uint8_t>(all.size() + i);
            }
            bound.Append(run.data(), n);
            all.insert(all.end(), run.begin(), run.end());
            EXPECT_LE(buffer.GetSize(), kMax + kMax / 2) << ::testing::PrintToString(sizes);
        }
        bound.Trim();
        const std::size_t kept = std::min(all.size(), static_cast<std::size_t>(kMax));
        EXPECT_EQ(ToBytes(buffer), Bytes(all.end() - static_cast<std::ptrdiff_t>(kept), all.end()))
            << ::testing::PrintToString(sizes);
    }
}

// The trace belongs to one channel: it sees what that channel's port delivers and what its
// test generators inject, piece by piece, and nothing of another channel's bytes.
TEST_F(ReceivePass, ReceiveTraceSeesOnlyItsOwnChannelsBytesPieceByPiece) {
    const auto traceInto = [](std::vector<std::string>& pieces) {
        return [&pieces](std::span<const std::uint8_t> bytes) {
            pieces.push_back(ToHex(bytes.data(), bytes.size()));
        };
    };
    std::vector<std::string> traced;
    std::vector<std::string> otherTraced;
    host::Side(*m_channel).SetReceiveTrace(traceInto(traced));
    CVHFAcq other(nullptr);
    host::Side(other).SetReceiveTrace(traceInto(otherTraced));

    m_port->QueueRead({0x01, 0x02});
    m_port->QueueRead({});
    m_channel->SingleStep();
    m_channel->SingleStep();
    m_channel->GetKVSRReqRainPara();
    other.GetSrcCodeData();
    // A plain append is not an entry into the receive path.
    other.m_arrRecv.Add(m_channel->m_arrRecv.Span());

    const std::string rainPara = ToHex(ToBytes(std::string("ST 60066765 PF5 5 ceNN")));
    EXPECT_EQ(traced, (std::vector<std::string>{"01 02", rainPara}));
    ASSERT_EQ(otherTraced.size(), 1u);
    EXPECT_EQ(otherTraced[0].substr(0, 8), "7E 7E 7E");
}
