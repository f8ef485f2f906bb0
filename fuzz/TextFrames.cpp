// The character protocol ("TEXT", with its BCD variant) on its own; see ProtocolTarget.h
// for the input.

#include "fuzz/ProtocolTarget.h"

namespace {

bool StartsFrameAt(std::span<const std::uint8_t> s, std::size_t at) {
    const std::size_t left = s.size() - at;
    return (left >= 3 && s[at] == 'S' && s[at + 1] == 'T' && s[at + 2] == ' ') ||
           (left >= 4 && s[at] == 0xCC && s[at + 1] == 'S' && s[at + 2] == 'T' &&
            s[at + 3] == 0xFF);
}

// Every "NN" gets the checksum characters before it put right for the bytes since the
// latest frame start before them.
void RepairAll(std::span<std::uint8_t> stream) {
    std::size_t start = stream.size();
    for (std::size_t at = 0; at < stream.size(); ++at) {
        if (StartsFrameAt(stream, at)) {
            start = at;
        }
        if (start < stream.size() && at >= start + 5 && stream[at] == 'N' &&
            stream[at - 1] == 'N') {
            hostproto::RepairTextChecksum(stream.subspan(start, at + 1 - start));
            start = stream.size();
        }
    }
}

const vzfuzz::ProtocolRules kRules{
    [] { return std::unique_ptr<CProtocol>(std::make_unique<hostproto::CTextProtocol>()); },
    &hostproto::ScanText, &hostproto::DecodeText, &RepairAll, hostproto::kTextMaxFrame};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vzfuzz::RunProtocolTarget(kRules, data, size);
}
