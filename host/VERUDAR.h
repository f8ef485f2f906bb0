#pragma once
// Everything the host base library offers a channel module.

#include "host/AcqThread.h"
#include "host/ChannelInfo.h"
#include "host/ExByteArray.h"
#include "host/Port.h"
#include "host/Protocol.h"
#include "host/Records.h"
