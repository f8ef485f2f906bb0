// The receive pass over the host's protocols, fed by a scripted port.
//
// Input: byte 0 picks the channel's protocol list (its bit 3 set: the harness first puts
// right the CRC or checksum of every frame the radio bytes announce, so that frames, nested
// and overlapping ones among them, are common), byte 1 the number of reads n (1 to 16),
// the next n - 1 bytes the length of each read but the last (see ReadLength), and the rest
// is the radio bytes, cut into those reads; the last read takes what is left. The protocols
// are wrapped in a checking layer under their own names, and after every pass the target
// checks what must hold for any input, and compares the buffer and the frames handed on
// with a plain model of the dispatch built on the protocols' scan functions. With one
// receive protocol, the frames must not depend on the cuts: a fresh channel given the same
// bytes in one read hands on the same frames, in the same order.

#include <algorithm>
#include <cstring>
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
                kKind == Kind::Bin ? hostproto::kBinMaxFrame : hostproto::kTextMaxFrame;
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
            const hostproto::ScanResult again = Scan(kKind, frame.Span());
            VZ_FUZZ_CHECK(again.action == hostproto::ScanResult::Action::Frame);
            VZ_FUZZ_CHECK(again.count == bytes.size());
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

// The dispatch as plainly as it can be written: each protocol of the list in turn takes
// frames from the front, what it passes over or cannot finish yet goes on to the next, and
// the newest bytes are kept. The frames taken go to `frames`.
void ModelDispatch(const std::string& list, Bytes& recv, std::vector<Bytes>& frames) {
    std::vector<std::string> names;
    GetAggArray(list, names);
    for (const std::string& name : names) {
        if (name != "BIN" && name != "TEXT" && name != "RAW") {
            continue;
        }
        Bytes work;
        work.swap(recv);
        std::size_t at = 0;
        while (at < work.size()) {
            const hostproto::ByteSpan rest(work.data() + at, work.size() - at);
            if (name == "RAW") {
                recv.insert(recv.end(), rest.begin(), rest.end());
                break;
            }
            const hostproto::ScanResult r = Scan(name == "BIN" ? Kind::Bin : Kind::Text, rest);
            if (r.action == hostproto::ScanResult::Action::Skip) {
                recv.insert(recv.end(), rest.begin(), rest.begin() + static_cast<long>(r.count));
            } else if (r.action == hostproto::ScanResult::Action::Frame) {
                frames.emplace_back(rest.begin(), rest.begin() + static_cast<long>(r.count));
            } else {
                recv.insert(recv.end(), rest.begin(), rest.end());
                break;
            }
            at += r.count;
        }
    }
    if (recv.size() > static_cast<std::size_t>(kMaxKept)) {
        recv.erase(recv.begin(), recv.end() - kMaxKept);
    }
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

// The frames a fresh channel hands on when `bytes` come in one read.
std::vector<Bytes> FramesOfOneRead(const Bytes& bytes) {
    FuzzChannel fresh;
    g_log = PassLog{};
    g_log.channel = &fresh.channel;
    fresh.port->QueueRead(bytes);
    fresh.channel.SingleStep();
    return g_log.handled;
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

    Bytes model;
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
        channel.SingleStep();
        port.SetReadFails(false);

        std::vector<Bytes> frames;
        if (length > 0) {
            model.insert(model.end(), read.begin(), read.end());
            ModelDispatch(protocols, model, frames);
            next += length;
        }
        VZ_FUZZ_CHECK(channel.m_arrRecv.GetSize() <= kMaxKept);
        VZ_FUZZ_CHECK(!g_log.lastFrame);  // every frame cut out was handed on
        // Nothing new arrived: no dispatch, and the buffer is as it was.
        VZ_FUZZ_CHECK(length > 0 || g_log.extractCalls == 0);
        VZ_FUZZ_CHECK(Contents(channel.m_arrRecv) == model);
        VZ_FUZZ_CHECK(g_log.handled == frames);
        handled.insert(handled.end(), g_log.handled.begin(), g_log.handled.end());
    }
    std::vector<std::string> names;
    GetAggArray(protocols, names);
    if (names.size() == 1) {
        VZ_FUZZ_CHECK(FramesOfOneRead(Bytes(radio.begin(),
                                            radio.begin() + static_cast<long>(next))) == handled);
    }
    g_log.channel = nullptr;
    return 0;
}
