#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vhf/VHFAcq.h"

namespace {
// The receive buffer keeps at most this many of the newest unconsumed bytes.
constexpr int kMaxKeptBytes = 1000;
// While the last protocol runs, the buffer is cut back to the bound whenever it passes
// this, so a burst never grows it; cutting half a bound at a time keeps a cut from giving
// memory back just before the next appends take it again.
constexpr int kCutAbove = kMaxKeptBytes + kMaxKeptBytes / 2;

void KeepNewest(CExByteArray& buffer) {
    if (buffer.GetSize() > kMaxKeptBytes) {
        buffer.Remove(0, buffer.GetSize() - kMaxKeptBytes);
    }
}
}  // namespace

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
        KeepNewest(m_arrRecv);
        return;
    }
    std::vector<std::string> names;
    GetAggArray(channel->m_strProtocols, names);
    channel.reset();

    CExByteArray work;
    CExByteArray skipped;
    CExByteArray frame;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::unique_ptr<CProtocol> protocol = CProtocol::CreateNew(names[i], nullptr);
        if (!protocol) {
            continue;
        }
        // What the last protocol passes over is cut to the newest bytes as it goes, so a
        // burst does not grow the buffer first: the bound keeps the same bytes either way.
        const bool last = i + 1 == names.size();
        auto passOver = [&](const std::uint8_t* data, int n) {
            if (last && n >= kMaxKeptBytes) {
                // Only the newest bytes of so long a run can outlast the bound.
                m_arrRecv.RemoveAll();
                m_arrRecv.Add(data + (n - kMaxKeptBytes), kMaxKeptBytes);
                return;
            }
            m_arrRecv.Add(data, n);
            if (last && m_arrRecv.GetSize() > kCutAbove) {
                KeepNewest(m_arrRecv);
            }
        };
        // The work buffer takes over the received bytes, which leaves the receive buffer
        // empty, without copying them.
        work = std::move(m_arrRecv);
        m_arrRecv.RemoveAll();
        while (!work.IsEmpty()) {
            protocol->ExtractFrame(work, skipped, frame);
            if (!skipped.IsEmpty()) {
                // A protocol that claims more than the work buffer holds consumes only
                // what is there.
                const int n = std::min(skipped.GetSize(), work.GetSize());
                if (m_arrRecv.IsEmpty() && n == skipped.GetSize() && (!last || n <= kCutAbove)) {
                    // The first bytes passed over: the buffer takes the skipped output's
                    // storage instead of a copy (a burst of noise is skipped whole).
                    m_arrRecv = std::move(skipped);
                } else {
                    passOver(skipped.GetData(), n);
                }
                work.Remove(0, n);
                skipped.RemoveAll();
            } else if (!frame.IsEmpty()) {
                protocol->HandleFrame(frame, this);
                work.Remove(0, std::min(frame.GetSize(), work.GetSize()));
                frame.RemoveAll();
            } else {
                passOver(work.GetData(), work.GetSize());
                work.RemoveAll();
            }
        }
    }
    KeepNewest(m_arrRecv);
    SendCommand();
}
