#pragma once
// Test frames enter a channel's receive buffer as radio bytes do: one append per frame,
// in order, each shown to the host's receive trace of the channel.

#include <cstdint>
#include <span>
#include <vector>

class CVHFAcq;

namespace vhf::testmode {

void InjectFrame(CVHFAcq& channel, std::span<const std::uint8_t> frame);
void InjectFrames(CVHFAcq& channel, std::span<const std::vector<std::uint8_t>> frames);

}  // namespace vhf::testmode
