#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vhf/NewestBytes.h"
#include "vhf/VHFAcq.h"

namespace {
using vhf::CNewestBytes;

// Where one protocol's passed-over bytes go: to the end of the receive buffer, for the next
// protocol or the next pass. Short runs (a protocol stepping through noise passes over one
// byte per call) gather in a local array first and go over in blocks. Behind the last
// protocol the buffer keeps to its bound as it grows.
class CPassedOver {
public:
    CPassedOver(CExByteArray& to, bool last) : m_to(to), m_bLast(last) {}
    ~CPassedOver() { Flush(); }
    CPassedOver(const CPassedOver&) = delete;
    CPassedOver& operator=(const CPassedOver&) = delete;

    void Add(const std::uint8_t* data, int n) {
        if (n <= kGatherUpTo) {
            if (m_nPending + n > kPendingSize) {
                Flush();
            }
            std::uint8_t* to = m_pending.data() + m_nPending;
            m_nPending += n;
            if (n == 1) {
                *to = *data;
            } else {
                std::memcpy(to, data, static_cast<std::size_t>(n));
            }
            return;
        }
        Flush();
        Append(data, n);
    }

    // The first n bytes of `skipped` (a protocol's skipped output); it is emptied.
    void Take(CExByteArray& skipped, int n) {
        if (m_nPending == 0 && m_to.IsEmpty() && n == skipped.GetSize() &&
            (!m_bLast || CNewestBytes::MayHoldWhole(n))) {
            // The first bytes passed over: the buffer takes the skipped output's storage
            // instead of a copy (a burst of noise is skipped whole).
            std::swap(m_to, skipped);
        } else {
            Add(skipped.GetData(), n);
        }
        skipped.RemoveAll();
    }

    void Flush() {
        if (m_nPending > 0) {
            Append(m_pending.data(), m_nPending);
            m_nPending = 0;
        }
    }

private:
    static constexpr int kGatherUpTo = 64;
    static constexpr int kPendingSize = 2048;

    void Append(const std::uint8_t* data, int n) {
        if (m_bLast) {
            CNewestBytes(m_to).Append(data, n);
        } else {
            m_to.Add(data, n);
        }
    }

    CExByteArray& m_to;
    const bool m_bLast;
    int m_nPending = 0;
    std::array<std::uint8_t, kPendingSize> m_pending;
};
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
        CNewestBytes(m_arrRecv).Trim();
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
        // The work buffer takes over the received bytes, which leaves the receive buffer
        // empty, without copying them.
        work = std::move(m_arrRecv);
        m_arrRecv.RemoveAll();
        CPassedOver passOver(m_arrRecv, i + 1 == names.size());
        while (!work.IsEmpty()) {
            protocol->ExtractFrame(work, skipped, frame);
            if (!skipped.IsEmpty()) {
                // A protocol that claims more than the work buffer holds consumes only
                // what is there.
                const int n = std::min(skipped.GetSize(), work.GetSize());
                passOver.Take(skipped, n);
                work.Remove(0, n);
                // A frame cut in the same call is dropped, not left for a later call or the
                // next protocol: its bytes are still in the work buffer.
                frame.RemoveAll();
            } else if (!frame.IsEmpty()) {
                protocol->HandleFrame(frame, this);
                work.Remove(0, std::min(frame.GetSize(), work.GetSize()));
                frame.RemoveAll();
            } else {
                passOver.Add(work.GetData(), work.GetSize());
                work.RemoveAll();
            }
        }
    }
    CNewestBytes(m_arrRecv).Trim();
    SendCommand();
}
