#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vhf/NewestBytes.h"
#include "vhf/VHFAcq.h"

// Decoding is a function of the line's bytes, however they were cut into reads. The
// buffer is read as the line gave it: each protocol of the list, in turn, is offered the
// bytes that every protocol before it passed over, as runs of bytes that were next to each
// other on the line. A frame taken by one protocol ends the run before it for the ones
// after it, so no frame is ever put together across bytes that were never adjacent.
//
// What the pass keeps for the next one: the buffer (the newest bytes that no protocol
// took) and, per protocol, where its undecided bytes begin. A protocol decides a byte when
// it passes it over or takes it in a frame; a byte it waits on stays undecided and is not
// offered to the protocols after it (a later byte may make it part of a frame). A run that
// can grow no more (a frame follows it) is decided whole: where the protocol waits on it,
// its first byte is passed on and the rest offered again. A byte every protocol has passed
// over is settled and never offered again; the buffer keeps every undecided byte (they are
// the newest) and the newest 1000 settled bytes before them, so that what it holds does
// not depend on the cuts either.
namespace {

using Stretch = CVHFAcq::CReceiveRun;

// Appends [begin, end) to runs, joining it to the last run when they touch.
void AddRun(std::vector<Stretch>& runs, int begin, int end) {
    if (begin >= end) {
        return;
    }
    if (!runs.empty() && runs.back().end == begin) {
        runs.back().end = end;
    } else {
        runs.push_back({begin, end});
    }
}

// FNV-1a of n bytes: tells whether the bytes the marks describe are still the buffer's
// front, or someone else emptied or replaced the buffer between passes.
std::uint64_t Fingerprint(const std::uint8_t* data, int n) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (int i = 0; i < n; ++i) {
        hash = (hash ^ data[i]) * 0x100000001b3ULL;
    }
    return hash;
}

// The most undecided bytes kept, beyond which the oldest go: each protocol of a list may
// wait on the head of one frame.
constexpr int kMostUndecided = 4 * vhf::CNewestBytes::kMaxKept;

}  // namespace

void CVHFAcq::Dispatch() {
    CReceiveScratch& scratch = m_receiveScratch;
    const std::vector<std::string>& names = scratch.names;
    // The receive buffer's bytes go to the scratch buffer, and the receive buffer takes
    // the scratch's storage for what it keeps: both keep their capacity.
    CExByteArray& buffer = scratch.buffer;
    std::swap(buffer, m_arrRecv);
    m_arrRecv.RemoveAll();
    const int size = buffer.GetSize();

    // The marks of the last dispatch hold for this buffer if the list is the same and the
    // buffer only grew since (its older bytes are the ones the marks describe); otherwise
    // every byte kept is undecided for every protocol.
    std::vector<int>& marks = m_receiveMarks.undecided;
    const bool same =
        size >= m_receiveMarks.known &&
        Fingerprint(buffer.GetData(), m_receiveMarks.known) == m_receiveMarks.fingerprint;
    if (!same || names != m_receiveMarks.names) {
        // A new list leaves what the old one settled settled.
        const int from = !same || marks.empty() ? 0 : std::min(marks.back(), size);
        marks.assign(names.size(), from);
        m_receiveMarks.names = names;
    }

    std::vector<Stretch>& taken = scratch.taken;  // frames, by index in the buffer
    std::vector<Stretch>& offered = scratch.offered;
    std::vector<Stretch>& passedOver = scratch.passedOver;
    CExByteArray& work = scratch.work;
    CExByteArray& skipped = scratch.skipped;
    CExByteArray& frame = scratch.frame;
    taken.clear();
    passedOver.clear();
    skipped.RemoveAll();
    frame.RemoveAll();
    int before = size;     // where the previous protocol's undecided bytes begin (now)
    int beforeWas = size;  // the same after the last dispatch
    for (std::size_t i = 0; i < names.size(); ++i) {
        // This protocol's bytes: what it waited on in the last dispatch, then what the
        // protocol before it passed over in this one.
        offered.clear();
        AddRun(offered, marks[i], beforeWas);
        for (const Stretch& run : passedOver) {
            AddRun(offered, run.begin, run.end);
        }
        passedOver.clear();
        beforeWas = marks[i];

        std::unique_ptr<CProtocol> protocol = CProtocol::CreateNew(names[i], nullptr);
        if (!protocol) {
            // No protocol of that name: its bytes go on to the next as they are.
            passedOver = offered;
            marks[i] = before;
            continue;
        }
        int undecided = before;
        for (const Stretch& run : offered) {
            const bool open = run.end == before;  // later bytes may still join it
            work.RemoveAll();
            work.Add(buffer.GetData() + run.begin, run.end - run.begin);
            int at = run.begin;
            bool waits = false;
            while (!work.IsEmpty()) {
                protocol->ExtractFrame(work, skipped, frame);
                if (!skipped.IsEmpty()) {
                    // A protocol that claims more than the work buffer holds passes over only
                    // what is there; what is kept is what it handed back.
                    const int n = std::min(skipped.GetSize(), work.GetSize());
                    std::memcpy(buffer.GetData() + at, skipped.GetData(),
                                static_cast<std::size_t>(n));
                    AddRun(passedOver, at, at + n);
                    work.Remove(0, n);
                    at += n;
                    skipped.RemoveAll();
                    // A frame cut in the same call is dropped, not left for a later call or
                    // the next protocol: its bytes are still in the work buffer.
                    frame.RemoveAll();
                } else if (!frame.IsEmpty()) {
                    protocol->HandleFrame(frame, this);
                    const int n = std::min(frame.GetSize(), work.GetSize());
                    taken.push_back({at, at + n});
                    work.Remove(0, n);
                    at += n;
                    frame.RemoveAll();
                } else if (open) {
                    waits = true;
                    break;
                } else {
                    // The frame begun here can never be finished: a frame of an earlier
                    // protocol follows.
                    AddRun(passedOver, at, at + 1);
                    work.Remove(0, 1);
                    ++at;
                }
            }
            if (waits) {
                undecided = at;
            }
        }
        marks[i] = undecided;
        before = undecided;
    }
    KeepUndecided(buffer, taken, before);
    // A burst's storage is given back here (the arrays keep only a little).
    buffer.RemoveAll();
    work.RemoveAll();
}

void CVHFAcq::KeepUndecided(const CExByteArray& buffer, std::vector<Stretch>& taken, int settled) {
    // Frames all lie before the settled mark, so the undecided bytes after it move down by
    // every frame's size. The buffer keeps the undecided bytes, up to kMostUndecided, and
    // the newest settled bytes before them up to the bound.
    std::sort(taken.begin(), taken.end(),
              [](const Stretch& a, const Stretch& b) { return a.begin < b.begin; });
    int takenBytes = 0;
    for (const Stretch& run : taken) {
        takenBytes += run.end - run.begin;
    }
    const int left = buffer.GetSize() - takenBytes;
    const int undecided = buffer.GetSize() - settled;
    const int keep =
        std::min(left, vhf::CNewestBytes::kMaxKept + std::min(undecided, kMostUndecided));
    const int dropped = left - keep;

    // Copies the kept bytes: those not taken, less the `dropped` oldest.
    m_arrRecv.RemoveAll();
    int skip = dropped;
    int from = 0;
    const auto copy = [&](int begin, int end) {
        const int cut = std::min(skip, end - begin);
        skip -= cut;
        m_arrRecv.Add(buffer.GetData() + begin + cut, end - begin - cut);
    };
    for (const Stretch& run : taken) {
        copy(from, run.begin);
        from = run.end;
    }
    copy(from, buffer.GetSize());

    for (int& mark : m_receiveMarks.undecided) {
        mark = std::max(mark - takenBytes - dropped, 0);
    }
    m_receiveMarks.known = m_arrRecv.GetSize();
    m_receiveMarks.fingerprint = Fingerprint(m_arrRecv.GetData(), m_receiveMarks.known);
}

void CVHFAcq::SingleStep() {
    if (m_hComm == -1) {
        ReOpenComm();
        if (m_hComm == -1) {
            return;
        }
    }

    const int sizeBefore = m_arrRecv.GetSize();
    if (m_bTest) {
        TestGetData();
    }
    if (ReceiveFromComm(m_arrRecv) == 0 || m_arrRecv.GetSize() <= sizeBefore) {
        SendCommand();
        return;
    }

    std::unique_ptr<CCommChannel> channel =
        CCommChannelRT::GetCommChannelRT(CCommChannel::GetName(m_nChannel, m_strChannel, 0));
    if (!channel) {
        // Without a record nothing is dispatched, but the buffer stays bounded.
        const int size = m_arrRecv.GetSize();
        vhf::CNewestBytes(m_arrRecv).Trim();
        const int dropped = size - m_arrRecv.GetSize();
        for (int& mark : m_receiveMarks.undecided) {
            mark = std::max(mark - dropped, 0);
        }
        m_receiveMarks.known = std::max(m_receiveMarks.known - dropped, 0);
        m_receiveMarks.fingerprint = Fingerprint(m_arrRecv.GetData(), m_receiveMarks.known);
        return;
    }
    m_receiveScratch.names.clear();
    GetAggArray(channel->m_strProtocols, m_receiveScratch.names);
    channel.reset();

    Dispatch();
    SendCommand();
}
