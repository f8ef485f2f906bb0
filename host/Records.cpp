#include "host/Records.h"

#include "host/HostSide.h"
#include "host/Testing.h"
#include "host/ThreadBlocks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

struct ChannelStore {
    std::mutex mutex;
    std::map<std::string, CCommChannel> records;
    // Changes with every change of the records; a thread's cached look-up holds while
    // it stays the same.
    std::atomic<std::uint64_t> version{1};
};

ChannelStore& Channels() {
    static ChannelStore store;
    return store;
}

// A channel's thread looks up its own record every pass with bytes: the last look-up of
// the thread, kept, spares it the store's lock, which every channel's thread would take.
struct ChannelLookup {
    std::uint64_t version = 0;
    std::string key;
    bool found = false;
    CCommChannel record;
    int count = 0;  // look-ups on this thread since it last cleared the records
};

thread_local ChannelLookup t_lookup;

// The copy of a record handed to a caller, which a channel's thread asks for every pass
// with bytes: its storage comes from the thread's blocks.
class CHandedRecord final : public CCommChannel, public host::CThreadBlocks {
public:
    explicit CHandedRecord(const CCommChannel& record) : CCommChannel(record) {}
};

struct RTUStore {
    std::mutex mutex;
    std::map<int, CRTUDef> defs;
    std::map<int, std::unique_ptr<CRTUState>> states;
    // Changes whenever a state is made or the states are cleared; a thread's cached
    // look-up holds while it stays the same (states are never removed one by one).
    std::atomic<std::uint64_t> stateVersion{1};
};

// A channel's thread looks up its station's state every pass: the last look-up of the
// thread, kept, spares it the lock that every channel's thread would take.
struct RTUStateLookup {
    std::uint64_t version = 0;
    int rtu = 0;
    CRTUState* state = nullptr;
};

thread_local RTUStateLookup t_rtuLookup;

RTUStore& RTUs() {
    static RTUStore store;
    return store;
}

bool IsSeparator(char c) {
    return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
           c == '\f';
}

}  // namespace

std::string CCommChannel::GetName(int channel, const std::string& name, int flags) {
    // Channel 3 with the name A gives 3:A, and with flags 2 it gives 3:A:2. PutChannel files
    // records under flags 0, so they are found by the short form.
    std::string key = std::to_string(channel);
    key.append(":").append(name);
    if (flags != 0) {
        key.append(":").append(std::to_string(flags));
    }
    return key;
}

std::unique_ptr<CCommChannel> CCommChannelRT::GetCommChannelRT(const std::string& key) {
    ChannelStore& s = Channels();
    ChannelLookup& last = t_lookup;
    ++last.count;
    const std::uint64_t version = s.version.load(std::memory_order_acquire);
    if (last.version != version || last.key != key) {
        std::scoped_lock lock(s.mutex);
        auto it = s.records.find(key);
        last.found = it != s.records.end();
        if (last.found) {
            last.record = it->second;
        }
        last.key = key;
        last.version = s.version.load(std::memory_order_relaxed);
    }
    return last.found ? std::make_unique<CHandedRecord>(last.record) : nullptr;
}

namespace {

// With the store's lock held.
void Changed(ChannelStore& s) {
    s.version.fetch_add(1, std::memory_order_release);
}

}  // namespace

void host::PutChannel(const CCommChannel& record) {
    ChannelStore& s = Channels();
    std::scoped_lock lock(s.mutex);
    s.records.insert_or_assign(CCommChannel::GetName(record.m_nChannel, record.m_strName, 0),
                               record);
    Changed(s);
}

void host::RemoveChannel(const std::string& key) {
    ChannelStore& s = Channels();
    std::scoped_lock lock(s.mutex);
    s.records.erase(key);
    Changed(s);
}

void host::ClearChannels() {
    ChannelStore& s = Channels();
    std::scoped_lock lock(s.mutex);
    s.records.clear();
    Changed(s);
    t_lookup.count = 0;
}

int host::testing::ChannelLookupCount() {
    return t_lookup.count;
}

void GetAggArray(const std::string& list, std::vector<std::string>& names) {
    // The list must not be an element of names, because clearing would destroy it before it is
    // read.
    names.clear();
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && IsSeparator(list[i])) {
            ++i;
        }
        std::size_t start = i;
        while (i < list.size() && !IsSeparator(list[i])) {
            ++i;
        }
        // Trailing separators leave start at the end of the list, and this test keeps them from
        // adding an empty name: "a, b;;" gives just a and b.
        if (i > start) {
            names.push_back(list.substr(start, i - start));
        }
    }
}

namespace {
std::atomic<int> g_liveDefinitions{0};
}  // namespace

CRTUDef::CRTUDef() {
    ++g_liveDefinitions;
}
// Written out because copies must be counted too, or the destructor would take the count below the
// truth. A field added to CRTUDef must be added to this list, or copies will carry its default
// value.
CRTUDef::CRTUDef(const CRTUDef& other)
    : m_nRTU(other.m_nRTU), m_strName(other.m_strName), m_strProtocol(other.m_strProtocol) {
    ++g_liveDefinitions;
}
CRTUDef::~CRTUDef() {
    --g_liveDefinitions;
}
int CRTUDef::LiveCount() {
    return g_liveDefinitions;
}

std::unique_ptr<CRTUDef> CRTUDefRT::GetRTUDefRT(int rtu) {
    RTUStore& s = RTUs();
    std::scoped_lock lock(s.mutex);
    auto it = s.defs.find(rtu);
    if (it == s.defs.end()) {
        return nullptr;
    }
    return std::make_unique<CRTUDef>(it->second);
}

void host::PutRTUDef(const CRTUDef& def) {
    RTUStore& s = RTUs();
    std::scoped_lock lock(s.mutex);
    s.defs.insert_or_assign(def.m_nRTU, def);
}

void host::RemoveRTUDef(int rtu) {
    RTUStore& s = RTUs();
    std::scoped_lock lock(s.mutex);
    s.defs.erase(rtu);
}

void host::ClearRTUDefs() {
    RTUStore& s = RTUs();
    std::scoped_lock lock(s.mutex);
    s.defs.clear();
}

CRTUState* CRTUState::GetRTUState(int rtu) {
    RTUStore& s = RTUs();
    RTUStateLookup& last = t_rtuLookup;
    if (last.version == s.stateVersion.load(std::memory_order_acquire) && last.rtu == rtu) {
        return last.state;
    }
    std::scoped_lock lock(s.mutex);
    auto it = s.states.find(rtu);
    last.state = it == s.states.end() ? nullptr : it->second.get();
    last.rtu = rtu;
    last.version = s.stateVersion.load(std::memory_order_relaxed);
    return last.state;
}

CRTUState& host::AddRTUState(int rtu) {
    RTUStore& s = RTUs();
    std::scoped_lock lock(s.mutex);
    std::unique_ptr<CRTUState>& slot = s.states[rtu];
    if (!slot) {
        slot = std::make_unique<CRTUState>();
        s.stateVersion.fetch_add(1, std::memory_order_release);
    }
    return *slot;
}

void host::ClearRTUStates() {
    RTUStore& s = RTUs();
    std::scoped_lock lock(s.mutex);
    s.states.clear();
    s.stateVersion.fetch_add(1, std::memory_order_release);
}

namespace {
std::atomic<std::uint64_t> s_relayAllocated{0};
std::atomic<std::uint64_t> s_relayReleased{0};
}  // namespace

void* AllocRelayItem(const void* data, std::size_t size) {
    // malloc(0) may return null, which callers would take for lack of memory, so an empty item
    // still gets one byte. The block must go back through ReleaseRelayItem, which frees it and
    // keeps the counts matched.
    void* item = std::malloc(size == 0 ? 1 : size);
    if (item != nullptr) {
        // Relaxed order is enough because the counters guard no other data. A failed allocation is
        // not counted.
        s_relayAllocated.fetch_add(1, std::memory_order_relaxed);
        if (size > 0) {
            std::memcpy(item, data, size);
        }
    }
    return item;
}

void ReleaseRelayItem(void* item) {
    // Null is accepted but not counted, just as a failed allocation was not.
    if (item != nullptr) {
        s_relayReleased.fetch_add(1, std::memory_order_relaxed);
    }
    std::free(item);
}

host::testing::RelayItemCounts host::testing::GetRelayItemCounts() {
    // Two separate loads: the pair is a consistent snapshot only while no other thread allocates
    // or releases items.
    return {s_relayAllocated.load(std::memory_order_relaxed),
            s_relayReleased.load(std::memory_order_relaxed)};
}
