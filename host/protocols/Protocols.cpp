#include "host/protocols/Protocols.h"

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

}  // namespace

int CBinProtocol::ExtractFrame(const CExByteArray& work, CExByteArray& skipped,
                               CExByteArray& frame) {
    return Apply(m_rejects, kBin, ScanBin(work.Span()), work, skipped, frame);
}

int CBinProtocol::HandleFrame(const CExByteArray& frame, CZELAcqThread* thread) {
    return Hand(m_rejects, kBin, DecodeBin(frame.Span(), m_decoded), m_decoded, frame, thread);
}

int CTextProtocol::ExtractFrame(const CExByteArray& work, CExByteArray& skipped,
                                CExByteArray& frame) {
    return Apply(m_rejects, kText, ScanText(work.Span()), work, skipped, frame);
}

int CTextProtocol::HandleFrame(const CExByteArray& frame, CZELAcqThread* thread) {
    return Hand(m_rejects, kText, DecodeText(frame.Span(), m_decoded), m_decoded, frame, thread);
}

std::string CRawProtocol::BuildCommand(CExByteArray& bytes, std::uint32_t) {
    return DescribeCommand(bytes);
}

std::string CRawProtocol::DescribeCommand(const CExByteArray& bytes) {
    return BinToString(bytes.GetData(), bytes.GetSize());
}

int CRawProtocol::ExtractFrame(const CExByteArray& work, CExByteArray& skipped, CExByteArray&) {
    skipped.Add(work.GetData(), work.GetSize());
    return work.IsEmpty() ? 0 : 1;
}

}  // namespace hostproto
