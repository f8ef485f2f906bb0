/*
 * Counts rejected bytes into whichever counters are current on the calling thread. A
 * CCountRejectsInto scope sets two thread-local pointers, the counters and the channel, and puts
 * the earlier ones back when it ends. A protocol's CRejectSlotCache reads them, finds its slot
 * once under the lock through For, and from then on adds to the slot's atomics without it. Bytes
 * merely passed over are first checked against the channel's receive list, so that only its last
 * usable protocol counts them.
 */
#include "host/Rejects.h"

#include <algorithm>
#include <memory>
#include <string>

#include "host/AcqThread.h"
#include "host/HostSide.h"
#include "host/Records.h"

namespace host {
namespace {

thread_local CRejectCounters* t_current = nullptr;
thread_local const CZELAcqThread* t_channel = nullptr;

// The last name of the channel's receive list that makes a protocol; empty when none does
// or the channel has no record.
std::string LastReceiveProtocol(const CZELAcqThread& channel) {
    const std::unique_ptr<CCommChannel> record = CCommChannelRT::GetCommChannelRT(
        CCommChannel::GetName(channel.m_nChannel, channel.m_strChannel, 0));
    if (!record) {
        return {};
    }
    std::vector<std::string> names;
    GetAggArray(record->m_strProtocols, names);
    // Searched from the back: for "A,B,C" with C not registered the result is B.
    const auto last = std::find_if(names.rbegin(), names.rend(), IsProtocolRegistered);
    return last != names.rend() ? *last : std::string();
}

// Relaxed order is enough, as no other data is published through a count. Zero is skipped to spare
// an atomic write; most rejections touch few of the four reasons.
void AddTo(std::atomic<std::uint64_t>& to, std::uint64_t n) {
    if (n != 0) {
        to.fetch_add(n, std::memory_order_relaxed);
    }
}

}  // namespace

void CRejectCounters::CSlot::Add(const RejectCounts& counts) {
    AddTo(m_noSync, counts.noSync);
    AddTo(m_badLength, counts.badLength);
    AddTo(m_badCrc, counts.badCrc);
    AddTo(m_badFormat, counts.badFormat);
}

// The four loads are separate, so a reader may see part of an Add that is running on another
// thread.
RejectCounts CRejectCounters::CSlot::Load() const {
    return {m_noSync.load(std::memory_order_relaxed), m_badLength.load(std::memory_order_relaxed),
            m_badCrc.load(std::memory_order_relaxed), m_badFormat.load(std::memory_order_relaxed)};
}

void CRejectCounters::CSlot::Reset() {
    m_noSync.store(0, std::memory_order_relaxed);
    m_badLength.store(0, std::memory_order_relaxed);
    m_badCrc.store(0, std::memory_order_relaxed);
    m_badFormat.store(0, std::memory_order_relaxed);
}

CRejectCounters::CSlot& CRejectCounters::For(std::string_view protocol) {
    std::scoped_lock lock(m_mutex);
    for (auto& [name, slot] : m_slots) {
        if (name == protocol) {
            return slot;
        }
    }
    // Built in place because a slot holds atomics and can be neither copied nor moved. The
    // reference outlives the lock: list nodes stay put and no slot is erased.
    return m_slots
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(protocol),
                      std::forward_as_tuple())
        .second;
}

RejectCounts CRejectCounters::Get(std::string_view protocol) const {
    std::scoped_lock lock(m_mutex);
    for (const auto& [name, slot] : m_slots) {
        if (name == protocol) {
            return slot.Load();
        }
    }
    return {};
}

std::vector<std::pair<std::string, RejectCounts>> CRejectCounters::All() const {
    std::scoped_lock lock(m_mutex);
    std::vector<std::pair<std::string, RejectCounts>> all;
    all.reserve(m_slots.size());
    for (const auto& [name, slot] : m_slots) {
        all.emplace_back(name, slot.Load());
    }
    return all;
}

void CRejectCounters::Reset() {
    std::scoped_lock lock(m_mutex);
    // Slots are zeroed, not removed, because caches keep pointers to them.
    for (auto& entry : m_slots) {
        entry.second.Reset();
    }
}

std::uint64_t CRejectCounters::NextId() {
    // Starts at 1, so the 0 a fresh cache holds matches no counters.
    static std::atomic<std::uint64_t> s_next{1};
    return s_next.fetch_add(1, std::memory_order_relaxed);
}

CRejectCounters* CRejectCounters::Current() {
    return t_current;
}

// The old pointers are saved in the initializers, before the body replaces them. A nested scope
// without a channel hides the outer scope's channel too.
CCountRejectsInto::CCountRejectsInto(CRejectCounters& counters, const CZELAcqThread* channel)
    : m_pPrevious(t_current), m_pPreviousChannel(t_channel) {
    t_current = &counters;
    t_channel = channel;
}

// Scopes must end in reverse order on the thread that made them, or a stale pointer becomes
// current again.
CCountRejectsInto::~CCountRejectsInto() {
    t_current = m_pPrevious;
    t_channel = m_pPreviousChannel;
}

const CZELAcqThread* CCountRejectsInto::CurrentChannel() {
    return t_channel;
}

void CRejectSlotCache::AddPassedOver(std::string_view protocol, const RejectCounts& counts) {
    CRejectCounters* current = CRejectCounters::Current();
    if (current == nullptr || counts.Total() == 0) {
        return;
    }
    // The answer costs a record look-up and a list split, so it is kept for the object's life; a
    // later change of channel or list is not noticed by this object.
    if (m_last == Last::Unknown) {
        const CZELAcqThread* channel = CCountRejectsInto::CurrentChannel();
        m_last =
            channel == nullptr || LastReceiveProtocol(*channel) == protocol ? Last::Yes : Last::No;
    }
    if (m_last == Last::Yes) {
        AddTo(*current, protocol, counts);
    }
}

}  // namespace host
