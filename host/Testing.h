#pragma once
// Hooks and counts of the stand-in that only tests use.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/HostSide.h"

namespace host::testing {

// Called when the channel hands back a command whose write failed.
void SetSwitchHook(CZELAcqThread& thread, std::function<void(CZELCommand*)> hook);
// Called at every CloseComm, before the port is closed (tests watch the order).
void SetCloseHook(CZELAcqThread& thread, std::function<void()> hook);

// Number of CCommChannelRT::GetCommChannelRT calls the calling thread made since it last
// called ClearChannels.
int ChannelLookupCount();

// Relay items allocated and released since the process started, so that a test can show
// each item is released exactly once, whichever thread queued it.
struct RelayItemCounts {
    std::uint64_t allocated = 0;
    std::uint64_t released = 0;
};
RelayItemCounts GetRelayItemCounts();

// Every channel-type Register/Unregister call in order, and a way to start afresh.
struct ChannelTypeCall {
    bool registered;           // false: Unregister
    ChannelTypeRecord record;  // for Unregister only `type` is set
};
std::vector<ChannelTypeCall> ChannelTypeCalls();
void ResetChannelTypes();
// Called after each Register/Unregister (for tests that watch the order of calls).
void SetChannelTypeObserver(std::function<void(const ChannelTypeCall&)> observer);

}  // namespace host::testing
