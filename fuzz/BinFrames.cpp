// The binary protocol ("BIN") on its own; see ProtocolTarget.h for the input.

#include "fuzz/ProtocolTarget.h"
#include "fuzz/Repair.h"

namespace {

const vzfuzz::ProtocolRules kRules{
    [] { return std::unique_ptr<CProtocol>(std::make_unique<hostproto::CBinProtocol>()); },
    &hostproto::ScanBin,
    &hostproto::DecodeBin,
    &vzfuzz::RepairBinFrames,
    hostproto::kBinMaxFrame,
    hostproto::kBinLongestWait};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vzfuzz::RunProtocolTarget(kRules, data, size);
}
