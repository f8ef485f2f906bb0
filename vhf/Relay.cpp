#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vhf/Messages.h"
#include "vhf/VHFAcq.h"

namespace {
// Handed unchanged to every relay protocol; the module gives it no meaning of its own.
constexpr int kRelayFrameArg = 12;

// Releases every queued item and empties the list when the conversion step ends, however
// it ends: queued items never outlive one conversion step.
class CRelayItemRelease {
public:
    explicit CRelayItemRelease(CRelayItemList& items) : m_items(items) {}
    ~CRelayItemRelease() {
        for (void* item : m_items) {
            ReleaseRelayItem(item);
        }
        m_items.clear();
    }
    CRelayItemRelease(const CRelayItemRelease&) = delete;
    CRelayItemRelease& operator=(const CRelayItemRelease&) = delete;

private:
    CRelayItemList& m_items;
};
}  // namespace

void CVHFAcq::SendRelayData() {
    {
        std::scoped_lock lock(m_csRelay);
        if (!m_arrRelayIn.empty()) {
            CRelayItemRelease release(m_arrRelayIn);
            std::unique_ptr<CCommChannel> channel = CCommChannelRT::GetCommChannelRT(
                CCommChannel::GetName(m_nChannel, m_strChannel, 0));
            if (channel) {
                std::vector<std::string> names;
                GetAggArray(channel->m_strRelayProtocols, names);
                for (const std::string& name : names) {
                    std::unique_ptr<CProtocol> protocol = CProtocol::CreateNew(name, nullptr);
                    if (protocol) {
                        protocol->BuildRelayFrames(m_arrRelayOut, m_arrRelayIn, kRelayFrameArg);
                    }
                }
            }
        }
    }

    // Only this operation changes m_arrRelayOut, so its front needs no lock.
    if (m_arrRelayOut.empty()) {
        return;
    }
    const RelayFrame& frame = *m_arrRelayOut.front();
    const int count = static_cast<int>(frame.m_arrData.size());
    const std::string text = CProtocol::BinToString(frame.m_arrData.data(), count);
    // While the port is down nothing is written; the frame stays at the front and goes out
    // first when the port is back. A frame that cannot go out is reported once per outage
    // (or, on a port that stays open, until a write succeeds), not on every call.
    if (m_hComm == -1) {
        m_bRelayPortDown = true;
    } else if (m_bRelayPortDown) {
        m_bRelayPortDown = false;
        m_bRelayFailReported = false;
    }
    if (m_bRelayPortDown || WriteToComm(frame.m_arrData.data(), count) == 0) {
        if (!m_bRelayFailReported) {
            m_bRelayFailReported = true;
            ReportMsg(1, 0, 2, text + vhf::kFailedSuffix);
            ReportMsg(2, 0, 0, frame.m_strDesc + vhf::kFailedSuffix);
        }
        // An open port that refuses this frame kRelayWriteAttempts times will not take it:
        // it is dropped, so that the frames behind it can go.
        if (!m_bRelayPortDown && ++m_nRelayAttempts >= kRelayWriteAttempts) {
            ReportMsg(2, 0, 0, vhf::DroppedRelayText(frame.m_strDesc, m_nRelayAttempts));
            m_nRelayAttempts = 0;
            m_arrRelayOut.pop_front();
        }
        return;
    }
    m_bRelayFailReported = false;
    m_nRelayAttempts = 0;
    ReportMsg(1, 0, 2, text);
    ReportMsg(2, 0, 0, frame.m_strDesc);
    m_arrRelayOut.pop_front();
}
