#pragma once
// Everything the host base library offers a channel module. The host's own side of the
// same objects (ports, stores, registries) is in host/HostSide.h, and the hooks that only
// tests use in host/Testing.h.

#include "host/AcqThread.h"
#include "host/ChannelInfo.h"
#include "host/ExByteArray.h"
#include "host/Protocol.h"
#include "host/Records.h"
