// The character protocol ("TEXT", with its BCD variant) on its own; see ProtocolTarget.h
// for the input.

#include "fuzz/ProtocolTarget.h"
#include "fuzz/Repair.h"

namespace {

const vzfuzz::ProtocolRules kRules{
    [] { return std::unique_ptr<CProtocol>(std::make_unique<hostproto::CTextProtocol>()); },
    &hostproto::ScanText,
    &hostproto::DecodeText,
    &vzfuzz::RepairTextFrames,
    hostproto::kTextMaxFrame,
    hostproto::kTextMaxFrame};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vzfuzz::RunProtocolTarget(kRules, data, size);
}
