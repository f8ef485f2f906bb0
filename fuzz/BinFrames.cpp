// The binary protocol ("BIN") on its own; see ProtocolTarget.h for the input.

#include "fuzz/ProtocolTarget.h"

namespace {

// Every sync (7E 7E 7E) whose length byte announces a frame that fits gets its CRC put
// right, front to back; a later frame may overlap and spoil an earlier one, as on a radio.
void RepairAll(std::span<std::uint8_t> stream) {
    for (std::size_t at = 0; at + 3 < stream.size(); ++at) {
        if (stream[at] != 0x7E || stream[at + 1] != 0x7E || stream[at + 2] != 0x7E) {
            continue;
        }
        const std::size_t size = static_cast<std::size_t>(stream[at + 3]) + 4;
        if (size < hostproto::kBinMinFrame || at + size > stream.size()) {
            continue;
        }
        hostproto::RepairBinCrc(stream.subspan(at, size));
        const hostproto::ScanResult scan = hostproto::ScanBin(stream.subspan(at));
        VZ_FUZZ_CHECK(scan.action == hostproto::ScanResult::Action::Frame && scan.count == size);
    }
}

const vzfuzz::ProtocolRules kRules{
    [] { return std::unique_ptr<CProtocol>(std::make_unique<hostproto::CBinProtocol>()); },
    &hostproto::ScanBin, &hostproto::DecodeBin, &RepairAll, hostproto::kBinMaxFrame};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vzfuzz::RunProtocolTarget(kRules, data, size);
}
