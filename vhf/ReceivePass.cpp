#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vhf/VHFAcq.h"

namespace {
// The receive buffer keeps at most this many of the newest unconsumed bytes.
constexpr int kMaxKeptBytes = 1000;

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
    for (const std::string& name : names) {
        std::unique_ptr<CProtocol> protocol = CProtocol::CreateNew(name, nullptr);
        if (!protocol) {
            continue;
        }
        work.RemoveAll();
        work.Add(m_arrRecv.GetData(), m_arrRecv.GetSize());
        m_arrRecv.RemoveAll();
        while (!work.IsEmpty()) {
            protocol->ExtractFrame(work, skipped, frame);
            if (!skipped.IsEmpty()) {
                // A protocol that claims more than the work buffer holds consumes only
                // what is there.
                const int n = std::min(skipped.GetSize(), work.GetSize());
                m_arrRecv.Add(skipped.GetData(), n);
                work.Remove(0, n);
                skipped.RemoveAll();
            } else if (!frame.IsEmpty()) {
                protocol->HandleFrame(frame, this);
                work.Remove(0, std::min(frame.GetSize(), work.GetSize()));
                frame.RemoveAll();
            } else {
                m_arrRecv.Add(work.GetData(), work.GetSize());
                work.RemoveAll();
            }
        }
    }
    KeepNewest(m_arrRecv);
    SendCommand();
}
