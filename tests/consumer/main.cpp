// Uses the host's API from its installed headers: a byte array, the hex form of a
// protocol, and the channel-type registry, which knows no type until a module registers.
#include <cstdint>
#include <cstdio>

#include "host/VERUDAR.h"
#include "platform/ExtensionModule.h"

int main() {
    const std::uint8_t sync[] = {0x7E, 0x7E, 0x7E};
    CExByteArray bytes(sync, 3);
    std::printf("%s\n", CProtocol::BinToString(bytes.GetData(), bytes.GetSize()).c_str());
    return CChannelInfo::Find("VHF") ? 1 : 0;
}
