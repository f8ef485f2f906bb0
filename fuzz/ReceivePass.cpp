// The receive pass over the host's protocols, fed by a scripted port.
//
// Input: byte 0 picks the channel's protocol list (its bit 3 set: the harness first puts
// right the CRC or checksum of every frame the radio bytes announce, so that frames, nested
// and overlapping ones among them, are common), byte 1 the number of reads n (1 to 16),
// the next n - 1 bytes the length of each read but the last (see ReadLength), and the rest
// is the radio bytes, cut into those reads; the last read takes what is left. The protocols
// are wrapped in a checking layer under their own names, and after every pass the target
// checks what must hold for any input, and compares the frames handed on so far, the
// buffer and the rejection counts with a plain model of the whole stream so far. The model
// knows nothing of the cuts: decoding is a function of the line's bytes, for every list.
// At the end a fresh channel given the same bytes in one read must agree too.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/Repair.h"
#include "host/HostSide.h"
#include "host/MemoryPort.h"
#include "host/VERUDAR.h"
#include "host/protocols/Decoded.h"
#include "host/protocols/Frames.h"
#include "host/protocols/Protocols.h"
#include "platform/Clock.h"
#include "vhf/VHFAcq.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kMaxKept = 1000;
// The most bytes the buffer keeps that protocols wait on, beyond the newest kMaxKept others.
constexpr std::size_t kMostUndecided = 4 * kMaxKept;
constexpr std::size_t kMaxReads = 16;
constexpr std::uint8_t kFailRead = 0xFF;
constexpr std::uint8_t kEmptyRead = 0xFE;

const char* const kProtocolLists[] = {
    "BIN", "TEXT", "BIN TEXT", "TEXT BIN", "RAW BIN TEXT", "BIN NONE TEXT", "", "TEXT,RAW;BIN",
};

// Read lengths: 0 to 239 as they are, 0xF0 to 0xFD as 1 to 14 times 256 (so that one read
// can overflow the receive buffer), 0xFE an empty read, 0xFF a failing read.
std::size_t ReadLength(std::uint8_t code) {
    return code < 0xF0 ? code : static_cast<std::size_t>(code - 0xF0 + 1) * 256;
}

enum class Kind { Bin, Text, Raw };

// What the checking layer saw during one pass.
struct PassLog {
    const CZELAcqThread* channel = nullptr;
    int extractCalls = 0;
    std::vector<Bytes> handled;      // frames handed to HandleFrame, in order
    std::optional<Bytes> lastFrame;  // the frame output of the latest ExtractFrame
    std::optional<Bytes> decoded;    // what the sink got during the latest HandleFrame
};
PassLog g_log;

bool IsPrefix(const CExByteArray& part, const CExByteArray& whole) {
    return part.IsEmpty() || (part.GetSize() <= whole.GetSize() &&
                              std::memcmp(part.GetData(), whole.GetData(),
                                          static_cast<std::size_t>(part.GetSize())) == 0);
}

hostproto::ScanResult Scan(Kind kind, hostproto::ByteSpan bytes) {
    return kind == Kind::Bin ? hostproto::ScanBin(bytes) : hostproto::ScanText(bytes);
}

// Checks the dispatch's use of a protocol and the protocol's answers, then passes on.
template <class Inner, Kind kKind>
class Checking : public CProtocol {
public:
    std::string BuildCommand(CExByteArray& bytes, std::uint32_t param) override {
        return m_inner.BuildCommand(bytes, param);
    }
    std::string DescribeCommand(const CExByteArray& bytes) override {
        return m_inner.DescribeCommand(bytes);
    }
    int ExtractFrame(const CExByteArray& work, CExByteArray& skipped,
                     CExByteArray& frame) override {
        ++g_log.extractCalls;
        VZ_FUZZ_CHECK(!work.IsEmpty());
        VZ_FUZZ_CHECK(skipped.IsEmpty() && frame.IsEmpty());
        const int result = m_inner.ExtractFrame(work, skipped, frame);
        VZ_FUZZ_CHECK(skipped.IsEmpty() || frame.IsEmpty());
        VZ_FUZZ_CHECK(IsPrefix(skipped, work));
        VZ_FUZZ_CHECK(IsPrefix(frame, work));
        if (!frame.IsEmpty()) {
            VZ_FUZZ_CHECK(kKind != Kind::Raw);
            g_log.lastFrame = Bytes(frame.GetData(), frame.GetData() + frame.GetSize());
        }
        if (skipped.IsEmpty() && frame.IsEmpty()) {
            // Waiting for more is only right while the front can still grow into a frame.
            VZ_FUZZ_CHECK(kKind != Kind::Raw);
            const std::size_t limit =
                kKind == Kind::Bin ? hostproto::kBinLongestWait : hostproto::kTextMaxFrame;
            VZ_FUZZ_CHECK(static_cast<std::size_t>(work.GetSize()) < limit);
        }
        return result;
    }
    int HandleFrame(const CExByteArray& frame, CZELAcqThread* thread) override {
        VZ_FUZZ_CHECK(thread == g_log.channel);
        const Bytes bytes(frame.GetData(), frame.GetData() + frame.GetSize());
        // The very frame the protocol cut out, whole: cut alone it is one frame again.
        VZ_FUZZ_CHECK(g_log.lastFrame && *g_log.lastFrame == bytes);
        g_log.lastFrame.reset();
        g_log.handled.push_back(bytes);
        if constexpr (kKind != Kind::Raw) {
            // Cut alone it is one frame again, or the start of one that waits for the bytes
            // that followed it (an inner candidate they showed to be no frame).
            const hostproto::ScanResult again = Scan(kKind, frame.Span());
            VZ_FUZZ_CHECK(again.action != hostproto::ScanResult::Action::Skip);
            VZ_FUZZ_CHECK(again.action == hostproto::ScanResult::Action::Wait ||
                          again.count == bytes.size());
        }
        g_log.decoded.reset();
        const int result = m_inner.HandleFrame(frame, thread);
        if (g_log.decoded) {
            VZ_FUZZ_CHECK(*g_log.decoded == bytes);
        }
        return result;
    }

private:
    Inner m_inner;
};

void Setup() {
    host::RegisterProtocol("BIN", [](CRTUDef*) {
        return std::unique_ptr<CProtocol>(
            std::make_unique<Checking<hostproto::CBinProtocol, Kind::Bin>>());
    });
    host::RegisterProtocol("TEXT", [](CRTUDef*) {
        return std::unique_ptr<CProtocol>(
            std::make_unique<Checking<hostproto::CTextProtocol, Kind::Text>>());
    });
    host::RegisterProtocol("RAW", [](CRTUDef*) {
        return std::unique_ptr<CProtocol>(
            std::make_unique<Checking<hostproto::CRawProtocol, Kind::Raw>>());
    });
    hostproto::SetFrameSink([](const hostproto::DecodedFrame& frame) {
        VZ_FUZZ_CHECK(g_log.channel != nullptr && frame.channel == g_log.channel->m_nChannel);
        g_log.decoded = frame.bytes;
    });
    platform::CClock::Set(CTime(2026, 3, 14, 10, 1, 0).GetTime());
}

using Counts = std::map<std::string, host::RejectCounts>;

// What the channel must have made of `stream` when it is all there is so far.
struct Model {
    std::vector<Bytes> frames;  // in the order of their first byte
    Bytes kept;
    Counts counts;
};

bool IsHostProtocol(const std::string& name) {
    return name == "BIN" || name == "TEXT" || name == "RAW";
}

// The dispatch of a whole stream, as plainly as it can be written: each protocol of the
// list in turn scans the runs of bytes that the ones before it passed over, each run alone
// (a taken frame ends a run). A protocol waits only at the end of the last run, which later
// bytes may still join; the start of a frame that can never be finished is passed on a
// byte at a time. What the last protocol passes over is rejected, once; the buffer keeps
// every byte a protocol waits on and the newest kMaxKept bytes no protocol took before them.
Model ModelOf(const std::string& list, const Bytes& stream) {
    std::vector<std::string> names;
    GetAggArray(list, names);
    std::string last;
    for (const std::string& name : names) {
        if (IsHostProtocol(name)) {
            last = name;
        }
    }
    Model model;
    const std::size_t n = stream.size();
    std::vector<bool> taken(n, false);
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    if (n > 0) {
        runs.emplace_back(0, n);
    }
    std::vector<std::pair<std::size_t, Bytes>> frames;
    std::size_t before = n;  // where the bytes the previous protocol waits on begin
    for (const std::string& name : names) {
        if (!IsHostProtocol(name)) {
            continue;
        }
        std::vector<std::pair<std::size_t, std::size_t>> passed;
        const auto pass = [&passed](std::size_t b, std::size_t e) {
            if (!passed.empty() && passed.back().second == b) {
                passed.back().second = e;
            } else {
                passed.emplace_back(b, e);
            }
        };
        std::size_t waitsAt = before;
        for (const auto& [b, e] : runs) {
            const bool open = e == before;
            std::size_t at = b;
            while (at < e) {
                if (name == "RAW") {
                    pass(at, e);
                    break;
                }
                const Kind kind = name == "BIN" ? Kind::Bin : Kind::Text;
                const hostproto::ByteSpan rest(stream.data() + at, e - at);
                const hostproto::ScanResult r = Scan(kind, rest);
                if (r.action == hostproto::ScanResult::Action::Skip) {
                    pass(at, at + r.count);
                    if (name == last) {
                        model.counts[name] += r.rejected;
                    }
                } else if (r.action == hostproto::ScanResult::Action::Frame) {
                    const Bytes frame(rest.begin(), rest.begin() + static_cast<long>(r.count));
                    const bool decodes = kind == Kind::Bin
                                             ? hostproto::DecodeBin(frame).has_value()
                                             : hostproto::DecodeText(frame).has_value();
                    if (!decodes) {
                        model.counts[name].badFormat += r.count;
                    }
                    frames.emplace_back(at, frame);
                    std::fill(taken.begin() + static_cast<long>(at),
                              taken.begin() + static_cast<long>(at + r.count), true);
                } else if (open) {
                    waitsAt = at;
                    break;
                } else {
                    pass(at, at + 1);
                    at += 1;
                    continue;
                }
                at += r.count;
            }
        }
        runs = passed;
        before = waitsAt;
    }
    std::sort(frames.begin(), frames.end());
    for (auto& [at, frame] : frames) {
        model.frames.push_back(std::move(frame));
    }
    Bytes left;
    for (std::size_t i = 0; i < n; ++i) {
        if (!taken[i]) {
            left.push_back(stream[i]);
        }
    }
    const std::size_t keep =
        std::min(left.size(), kMaxKept + std::min<std::size_t>(n - before, kMostUndecided));
    model.kept.assign(left.end() - static_cast<long>(keep), left.end());
    // Only what was counted at all shows in the counters.
    for (auto it = model.counts.begin(); it != model.counts.end();) {
        it = it->second.Total() == 0 ? model.counts.erase(it) : std::next(it);
    }
    return model;
}

Counts CountsOf(const host::CRejectCounters& counters) {
    Counts counts;
    for (const auto& [name, c] : counters.All()) {
        if (c.Total() != 0) {
            counts[name] = c;
        }
    }
    return counts;
}

// Frames in the order of their bytes, to compare what passes in different orders handed on.
std::vector<Bytes> Sorted(std::vector<Bytes> frames) {
    std::sort(frames.begin(), frames.end());
    return frames;
}

Bytes Contents(const CExByteArray& array) {
    return Bytes(array.GetData(), array.GetData() + array.GetSize());
}

// A channel of the fuzz record on a scripted port of its own.
struct FuzzChannel {
    FuzzChannel() {
        channel.m_nChannel = 7;
        channel.m_strChannel = "FUZZ";
        auto owned = std::make_unique<host::CMemoryPort>();
        port = owned.get();
        host::Side(channel).SetPort(std::move(owned));
    }
    CVHFAcq channel;
    host::CMemoryPort* port = nullptr;
};

// What a fresh channel makes of `bytes` when they come in one read.
struct OneRead {
    std::vector<Bytes> frames;
    Bytes kept;
    Counts counts;
};

OneRead OfOneRead(const Bytes& bytes) {
    FuzzChannel fresh;
    host::CRejectCounters counters;
    g_log = PassLog{};
    g_log.channel = &fresh.channel;
    fresh.port->QueueRead(bytes);
    {
        const host::CCountRejectsInto counting(counters, &fresh.channel);
        fresh.channel.SingleStep();
    }
    return {g_log.handled, Contents(fresh.channel.m_arrRecv), CountsOf(counters)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (Setup(), true);
    (void)ready;
    if (size < 2) {
        return 0;
    }
    const char* protocols = kProtocolLists[data[0] % std::size(kProtocolLists)];
    const std::size_t reads = data[1] % kMaxReads + 1;
    std::size_t at = 2;
    std::vector<std::uint8_t> codes;
    for (std::size_t i = 0; i + 1 < reads && at < size; ++i) {
        codes.push_back(data[at++]);
    }
    Bytes radio(data + at, data + size);
    if ((data[0] & 0x08) != 0) {
        vzfuzz::RepairBinFrames(radio);
        vzfuzz::RepairTextFrames(radio);
    }
    std::size_t next = 0;  // the first radio byte not yet delivered

    FuzzChannel cut;
    CVHFAcq& channel = cut.channel;
    host::CMemoryPort& port = *cut.port;
    CCommChannel record;
    record.m_nChannel = channel.m_nChannel;
    record.m_strName = channel.m_strChannel;
    record.m_strProtocols = protocols;
    host::PutChannel(record);
    g_log = PassLog{};
    g_log.channel = &channel;

    host::CRejectCounters counters;
    Bytes stream;  // what the radio delivered so far
    std::vector<Bytes> handled;
    for (std::size_t pass = 0; pass <= codes.size(); ++pass) {
        const bool last = pass == codes.size();
        const std::uint8_t code = last ? 0 : codes[pass];
        const std::size_t left = radio.size() - next;
        std::size_t length = 0;
        if (code == kFailRead) {
            port.SetReadFails(true);
        } else if (code != kEmptyRead) {
            length = last ? left : std::min(ReadLength(code), left);
        }
        const auto begin = radio.begin() + static_cast<long>(next);
        const Bytes read(begin, begin + static_cast<long>(length));
        if (length > 0) {
            port.QueueRead(read);
        }
        g_log.extractCalls = 0;
        g_log.handled.clear();
        {
            const host::CCountRejectsInto counting(counters, &channel);
            channel.SingleStep();
        }
        port.SetReadFails(false);
        stream.insert(stream.end(), read.begin(), read.end());
        next += length;

        VZ_FUZZ_CHECK(static_cast<std::size_t>(channel.m_arrRecv.GetSize()) <=
                      kMaxKept + kMostUndecided);
        VZ_FUZZ_CHECK(!g_log.lastFrame);  // every frame cut out was handed on
        // Nothing new arrived: no dispatch, and the buffer is as it was.
        VZ_FUZZ_CHECK(length > 0 || g_log.extractCalls == 0);
        handled.insert(handled.end(), g_log.handled.begin(), g_log.handled.end());
        const Model model = ModelOf(protocols, stream);
        VZ_FUZZ_CHECK(Contents(channel.m_arrRecv) == model.kept);
        VZ_FUZZ_CHECK(Sorted(handled) == Sorted(model.frames));
        VZ_FUZZ_CHECK(CountsOf(counters) == model.counts);
    }
    const OneRead whole = OfOneRead(stream);
    VZ_FUZZ_CHECK(Sorted(whole.frames) == Sorted(handled));
    VZ_FUZZ_CHECK(whole.kept == Contents(channel.m_arrRecv));
    VZ_FUZZ_CHECK(whole.counts == CountsOf(counters));
    g_log.channel = nullptr;
    return 0;
}
