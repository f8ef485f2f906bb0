#include "host/protocols/Protocols.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "host/AcqThread.h"
#include "host/protocols/Dispatch.h"
#include "host/protocols/Frames.h"

namespace hostproto {
namespace {

constexpr std::string_view kBin = "BIN";
constexpr std::string_view kText = "TEXT";

int Apply(host::CRejectSlotCache& rejects, std::string_view protocol, const ScanResult& result,
          const CExByteArray& work, CExByteArray& skipped, CExByteArray& frame) {
    const int count = static_cast<int>(result.count);
    switch (result.action) {
        case ScanResult::Action::Skip:
            skipped.Add(work.GetData(), count);
            rejects.AddPassedOver(protocol, result.rejected);
            return 1;
        case ScanResult::Action::Frame:
            frame.Add(work.GetData(), count);
            return 1;
        case ScanResult::Action::Wait:
            break;
    }
    return 0;
}

int Hand(host::CRejectSlotCache& rejects, std::string_view protocol, bool decoded,
         DecodedFrame& out, const CExByteArray& frame, CZELAcqThread* thread) {
    if (!decoded) {
        rejects.Add(protocol,
                    Rejected(Reject::BadFormat, static_cast<std::uint64_t>(frame.GetSize())));
        return 0;
    }
    out.channel = thread != nullptr ? thread->m_nChannel : 0;
    Deliver(out, thread);
    return 1;
}

// The frame a thread's protocols decode into. A protocol object lives for one pass (on a
// quiet line, one frame), so a frame of its own would have its items sized anew every
// time; the thread's frame keeps its storage while the thread decodes often. A quiet
// thread (a frame a second) gives the storage back after each frame, sized once for the
// next from the last frame's items: a thousand quiet channels would otherwise each hold a
// frame's items (some 2.5 KB) that they use once a second. A sink that decodes on the same
// thread while a frame is handed on gets a frame of its own.
struct ThreadFrame {
    DecodedFrame frame;
    bool inUse = false;
    bool busy = false;          // decoded kBusyFrames within kBusyWindow lately
    unsigned frames = 0;        // decoded since `since`
    std::int64_t since = 0;     // steady-clock ns of the count's start
    std::size_t lastItems = 0;  // the last frame's items, for a quiet thread's next
};

thread_local ThreadFrame t_frame;

// Items kept from one pass to the next at most: a large frame's storage goes back when
// the pass's protocol object goes, and is kept while the pass's frames decode.
constexpr std::size_t kKeptItems = 64;
// A thread that decodes kBusyFrames frames within kBusyWindow keeps the frame's storage;
// the clock is read once every kBusyFrames frames.
constexpr unsigned kBusyFrames = 64;
constexpr std::chrono::nanoseconds kBusyWindow = std::chrono::seconds(1);

// After a frame: counts it and, every kBusyFrames frames, tells whether the thread is busy.
void Counted(ThreadFrame& own) {
    if (++own.frames < kBusyFrames) {
        return;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    own.busy = own.since != 0 && now - own.since < kBusyWindow.count();
    own.frames = 0;
    own.since = now;
}

void ReleaseLargeFrame() {
    ThreadFrame& own = t_frame;
    if (!own.inUse && own.frame.items.capacity() > kKeptItems) {
        own.frame.items = std::vector<DecodedItem>();
    }
}

using Decoder = bool (*)(ByteSpan, DecodedFrame&);

int DecodeAndHand(host::CRejectSlotCache& rejects, std::string_view protocol, Decoder decode,
                  const CExByteArray& frame, CZELAcqThread* thread) {
    ThreadFrame& own = t_frame;
    if (own.inUse) {
        DecodedFrame local;
        return Hand(rejects, protocol, decode(frame.Span(), local), local, frame, thread);
    }
    struct InUse {
        ThreadFrame& own;
        explicit InUse(ThreadFrame& o) : own(o) { own.inUse = true; }
        ~InUse() {
            own.inUse = false;
            own.lastItems = own.frame.items.size();
            Counted(own);
            // A busy thread keeps even a large frame's storage until the pass ends.
            if (!own.busy) {
                own.frame.items = std::vector<DecodedItem>();
                own.frame.bytes = std::vector<std::uint8_t>();
            }
        }
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;
    } inUse(own);
    if (own.frame.items.capacity() == 0) {
        // One allocation for a frame like the last, not one for each doubling up to it.
        own.frame.items.reserve(std::min(own.lastItems, kKeptItems));
    }
    return Hand(rejects, protocol, decode(frame.Span(), own.frame), own.frame, frame, thread);
}

}  // namespace

CBinProtocol::~CBinProtocol() {
    ReleaseLargeFrame();
}

CTextProtocol::~CTextProtocol() {
    ReleaseLargeFrame();
}

int CBinProtocol::ExtractFrame(const CExByteArray& work, CExByteArray& skipped,
                               CExByteArray& frame) {
    return Apply(m_rejects, kBin, ScanBin(work.Span()), work, skipped, frame);
}

int CBinProtocol::HandleFrame(const CExByteArray& frame, CZELAcqThread* thread) {
    return DecodeAndHand(m_rejects, kBin, DecodeBin, frame, thread);
}

int CTextProtocol::ExtractFrame(const CExByteArray& work, CExByteArray& skipped,
                                CExByteArray& frame) {
    return Apply(m_rejects, kText, ScanText(work.Span()), work, skipped, frame);
}

int CTextProtocol::HandleFrame(const CExByteArray& frame, CZELAcqThread* thread) {
    return DecodeAndHand(m_rejects, kText, DecodeText, frame, thread);
}

std::string CRawProtocol::BuildCommand(CExByteArray& bytes, std::uint32_t) {
    return DescribeCommand(bytes);
}

std::string CRawProtocol::DescribeCommand(const CExByteArray& bytes) {
    return BinToString(bytes.GetData(), bytes.GetSize());
}

// Empty input returns 0, as nothing was passed on.
int CRawProtocol::ExtractFrame(const CExByteArray& work, CExByteArray& skipped, CExByteArray&) {
    skipped.Add(work.GetData(), work.GetSize());
    return work.IsEmpty() ? 0 : 1;
}

}  // namespace hostproto
