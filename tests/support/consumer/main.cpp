// Uses the host's API from its installed headers as a module does: a byte array, the hex
// form of a protocol, and a channel type registered and withdrawn again.
#include <cstdint>
#include <cstdio>

#include "host/VERUDAR.h"
#include "platform/ExtensionModule.h"

namespace {
CZELAcqThread* MakeNoChannel(CWnd*) {
    return nullptr;
}
}  // namespace

int main() {
    const std::uint8_t sync[] = {0x7E, 0x7E, 0x7E};
    CExByteArray bytes(sync, 3);
    std::printf("%s\n", CProtocol::BinToString(bytes.GetData(), bytes.GetSize()).c_str());
    CChannelInfo::Register("DEMO", 0, "demo", "Demo", reinterpret_cast<FARPROC>(&MakeNoChannel));
    CChannelInfo::Unregister("DEMO");
    return 0;
}
