#include "host/protocols/Decoded.h"

namespace hostproto {
void SetFrameSink(FrameSink) {}
RejectCounts GetRejectCounts(const std::string&) { return {}; }
void ResetRejectCounts() {}
void RegisterHostProtocols() {}
}  // namespace hostproto
