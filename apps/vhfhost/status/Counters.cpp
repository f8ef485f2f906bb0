/*
 * Counts what each channel does and hands the figures to readers on other threads. CountingPort
 * reports opens, reads and writes to its ChannelCounters, while Frame and Message take in decoded
 * frames and message lines; Frame also feeds the station's slot, the minute bucket and the ring of
 * recent frames. Plain counters are relaxed atomics, so figures read together may be a moment
 * apart. Station blocks and the channel list are published with release and read with acquire;
 * recent frames and rejects each have a mutex. HostCounters owns the channels, and the totals are
 * summed by walking its list.
 */
#include "apps/vhfhost/status/Counters.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>

#include "apps/vhfhost/format/HexText.h"
#include "host/MessageKind.h"
#include "platform/Clock.h"

namespace vhfhost {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The block that holds station slot `index` (StationBlockStart).
std::size_t BlockOf(std::size_t index) {
    // Index 0 gives block 0, 1 gives block 1, 2 and 3 give block 2, 4 to 7 give block 3, and the
    // last slot, 63, gives block 6.
    return static_cast<std::size_t>(std::bit_width(index));
}

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Station keys: the number times 32 plus its digit count plus one, so that 0 stays free
// and "00012345" is told from "12345".
constexpr std::uint64_t kMaxStationDigits = 18;

// A minute bucket's high half: the clock minute's number plus one.
constexpr std::uint64_t kMinuteMask = ~std::uint64_t{0} << 32;
// The plus one keeps the tag of minute 0 apart from a bucket that was never written, which holds
// 0.
constexpr std::uint64_t MinuteTag(std::int64_t minute) {
    return (static_cast<std::uint64_t>(minute) + 1) << 32;
}

}  // namespace

const char* PortStateName(PortState state) {
    switch (state) {
        case PortState::Open:
            return "open";
        case PortState::Down:
            return "down";
        case PortState::Closed:
            break;
    }
    // Reached by Closed and by a number outside the enum.
    return "closed";
}

const char* WakeStateName(WakeState state) {
    switch (state) {
        case WakeState::Asleep:
            return "asleep";
        case WakeState::Waking:
            return "waking";
        case WakeState::Awake:
            return "awake";
        case WakeState::Unknown:
            break;
    }
    return "";
}

// Gives 0, the key of no station, for text that is empty, too long or not all digits. "12345"
// becomes 12345 * 32 + 5 + 1 = 395046 and "00012345" becomes 395040 + 8 + 1 = 395049, so the two
// get separate slots.
std::uint64_t StationKey(std::string_view station) {
    if (station.empty() || station.size() > kMaxStationDigits) {
        return 0;
    }
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(station.data(), station.data() + station.size(), number);
    // from_chars stops at the first character that is no digit without an error, so "12a" is
    // caught only by comparing the end.
    if (ec != std::errc() || end != station.data() + station.size()) {
        return 0;
    }
    return number * 32 + station.size() + 1;
}

// Gives the same key as the number's text without leading zeros, so a configured RTU and the
// frames heard from it share one slot. RTU 0 counts as one digit and gets key 2, as "0" does.
std::uint64_t StationKey(int rtu) {
    if (rtu < 0) {
        return 0;
    }
    std::uint64_t digits = 1;
    for (int n = rtu; n >= 10; n /= 10) {
        ++digits;
    }
    return static_cast<std::uint64_t>(rtu) * 32 + digits + 1;
}

// Undoes StationKey: for 395049, 395048 % 32 = 8 digits and 395048 / 32 = 12345, which is padded
// with three zeros to "00012345".
std::string StationName(std::uint64_t key) {
    if (key == 0) {
        return {};
    }
    const std::size_t digits = (key - 1) % 32;
    std::string text = std::to_string((key - 1) / 32);
    if (text.size() < digits) {
        text.insert(0, digits - text.size(), '0');
    }
    return text;
}

ChannelCounters::ChannelCounters(int number, std::string name, std::string port)
    : m_number(number), m_name(std::move(name)), m_port(std::move(port)) {
    m_stateSince.store(platform::CClock::Now(), kRelaxed);
}

// Frees the blocks SlotIndex released into the atomics. Pointers got from Station end here, so no
// thread may still use them.
ChannelCounters::~ChannelCounters() {
    for (std::atomic<StationCounters*>& block : m_stationBlocks) {
        const std::unique_ptr<StationCounters[]> owned(block.exchange(nullptr));
    }
}

// The time moves only when the state does: a port that fails to open ten times in a row stays down
// since the first failure.
void ChannelCounters::SetState(PortState state) {
    if (State() != state) {
        m_stateSince.store(platform::CClock::Now(), kRelaxed);
        m_state.store(static_cast<int>(state), kRelaxed);
    }
}

void ChannelCounters::PortOpened(bool ok) {
    if (ok) {
        Add(portOpens, 1);
        SetState(PortState::Open);
    } else {
        Add(portOpenFailures, 1);
        SetState(PortState::Down);
    }
}

void ChannelCounters::PortLost() {
    Add(portLosses, 1);
    SetState(PortState::Down);
}

void ChannelCounters::PortClosed() {
    // A lost port is closed after the loss; it stays down until it opens again.
    if (State() == PortState::Open) {
        SetState(PortState::Closed);
    }
}

void ChannelCounters::Written(std::size_t bytes, bool ok) {
    if (ok) {
        Add(txBytes, bytes);
    } else {
        Add(writeFailures, 1);
    }
}

void ChannelCounters::Frame(const hostproto::DecodedFrame& frame, std::int64_t now) {
    // The index past the known kinds is the "other" counter, and it stays so when no pair matches.
    std::size_t kind = kFrameKindCount;
    for (std::size_t i = 0; i < kFrameKindCount; ++i) {
        if (frame.protocol == kFrameKinds[i].protocol && frame.kind == kFrameKinds[i].kind) {
            kind = i;
            break;
        }
    }
    Add(frames[kind], 1);
    Add(frameBytes, frame.bytes.size());
    lastFrame.store(now, kRelaxed);

    const std::int64_t minute = now / 60;
    if (minute >= 0) {
        // Minutes share a bucket 30 apart. At now = 3720 the minute is 62 and the bucket 2; if
        // that still holds minute 32, its tag differs and the count starts again at 1. A load and
        // a store suffice because one thread writes.
        std::atomic<std::uint64_t>& bucket =
            m_minutes[static_cast<std::size_t>(minute) % kMinuteBuckets];
        const std::uint64_t tag = MinuteTag(minute);
        const std::uint64_t was = bucket.load(kRelaxed);
        // A new minute starts the bucket over; one of 2^32 frames would not spill into it.
        bucket.store(((was & kMinuteMask) == tag ? was : tag) + 1, kRelaxed);
    }

    // Null when the table is full and also when the station's text gives key 0; both count as
    // untracked.
    if (StationCounters* station = Station(frame.station)) {
        Add(station->frames, 1);
        const std::int64_t previous = station->lastFrame.load(kRelaxed);
        if (previous == 0) {
            station->firstFrame.store(now, kRelaxed);
        } else if (now - previous >= kBurstSeconds) {
            station->interval.store(now - previous, kRelaxed);
        }
        station->lastFrame.store(now, kRelaxed);
    } else {
        Add(stationsUntracked, 1);
    }
    Remember(frame, now);
}

// Copies in two parts when the bytes meet the end of the block: with room 100, at 90 and n 30, 10
// bytes go to the end and 20 to the start. Needs `at` below the room and n no larger than it;
// without a wrap the second copy has length 0.
void ChannelCounters::RingCopyIn(std::size_t at, const void* data, std::size_t n) {
    const std::size_t first = std::min(n, m_recentRoom - at);
    std::memcpy(m_recent.get() + at, data, first);
    std::memcpy(m_recent.get(), static_cast<const std::uint8_t*>(data) + first, n - first);
}

void ChannelCounters::RingCopyOut(std::size_t at, void* into, std::size_t n) const {
    const std::size_t first = std::min(n, m_recentRoom - at);
    std::memcpy(into, m_recent.get() + at, first);
    std::memcpy(static_cast<std::uint8_t*>(into) + first, m_recent.get(), n - first);
}

// Packs the frame into one run of bytes, drops the oldest when eight are kept, enlarges the block
// if needed and appends. The lock is only tried, and the counters in Frame are updated before
// this, so a missed lock costs just the display entry.
void ChannelCounters::Remember(const hostproto::DecodedFrame& frame, std::int64_t now) {
    std::unique_lock lock(m_recentMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    const auto cut = [](std::string_view text, std::size_t room) {
        return text.substr(0, std::min(text.size(), room));
    };
    const std::string_view protocol = cut(frame.protocol, kRecentProtocolChars);
    const std::string_view kind = cut(frame.kind, kRecentKindChars);
    const std::string_view station = cut(frame.station, kRecentStationChars);
    KeptHead head;
    head.at = now;
    head.items = static_cast<std::uint32_t>(std::min<std::size_t>(frame.items.size(), UINT32_MAX));
    head.size = static_cast<std::uint32_t>(std::min<std::size_t>(frame.bytes.size(), UINT32_MAX));
    head.channel = frame.channel;
    // The texts are cut to 12, 20 and 20 characters and the bytes to 64, so each length fits in
    // one byte. A larger room constant must stay within 255.
    head.protocol = static_cast<std::uint8_t>(protocol.size());
    head.kind = static_cast<std::uint8_t>(kind.size());
    head.station = static_cast<std::uint8_t>(station.size());
    head.head = static_cast<std::uint8_t>(std::min(frame.bytes.size(), kRecentHexBytes));
    std::array<std::uint8_t, kKeptMax> kept;
    std::memcpy(kept.data(), &head, sizeof head);
    std::uint8_t* to = kept.data() + sizeof head;
    // RecentFrames reads the texts back in this same order, with nothing but the lengths in the
    // head to part them.
    for (const std::string_view text : {protocol, kind, station}) {
        std::memcpy(to, text.data(), text.size());
        to += text.size();
    }
    std::copy_n(frame.bytes.begin(), head.head, to);
    const std::size_t size = KeptSize(head);

    // Done before the room is checked, so the space set free counts for the new frame. The oldest
    // head is copied out because it may itself wrap round the block's end.
    if (m_recentCount == kRecentFrames) {  // the oldest makes way
        KeptHead oldest;
        RingCopyOut(m_recentBegin, &oldest, sizeof oldest);
        const std::size_t oldSize = KeptSize(oldest);
        m_recentBegin = static_cast<std::uint32_t>((m_recentBegin + oldSize) % m_recentRoom);
        m_recentUsed -= static_cast<std::uint32_t>(oldSize);
        --m_recentCount;
    }
    if (m_recentUsed + size > m_recentRoom) {
        // A larger block: the first holds as many frames as are kept of the first's size (a
        // channel's frames are much alike), a later one half as much again as it will hold.
        const std::size_t live = m_recentUsed + size;
        // With 100 bytes for the first frame the block gets 800. If 750 are in use later and 110
        // come, live is 860 and the new block 1290. A kept frame is at most 140 bytes, so live is
        // at most 1120 and the cap of 1680 never cuts below it.
        const std::size_t room =
            std::min(m_recentCount == 0 ? kRecentFrames * size : live * 3 / 2, kRecentRoomMax);
        auto block = std::make_unique_for_overwrite<std::uint8_t[]>(room);
        if (m_recentUsed != 0) {
            // Must run while m_recent and m_recentRoom still describe the old block. It lays the
            // frames out straight, which is why the begin goes back to 0.
            RingCopyOut(m_recentBegin, block.get(), m_recentUsed);
        }
        m_recent = std::move(block);
        m_recentRoom = static_cast<std::uint32_t>(room);
        m_recentBegin = 0;
    }
    RingCopyIn((m_recentBegin + m_recentUsed) % m_recentRoom, kept.data(), size);
    m_recentUsed += static_cast<std::uint32_t>(size);
    ++m_recentCount;
}

// Holds the lock for the whole copy, so that no frame is dropped or moved under the reader; frames
// that arrive meanwhile are left out of the ring. What `into` already holds stays.
void ChannelCounters::RecentFrames(std::vector<RecentFrame>& into) const {
    std::scoped_lock lock(m_recentMutex);
    std::size_t at = m_recentBegin;
    std::array<std::uint8_t, kKeptMax> kept;
    for (std::size_t i = 0; i < m_recentCount; ++i) {
        KeptHead head;
        RingCopyOut(at, &head, sizeof head);
        const std::size_t size = KeptSize(head);
        // The head gives the size, then the whole frame is copied again into a straight buffer, so
        // the texts can be taken from it even where the ring wraps.
        RingCopyOut(at, kept.data(), size);
        at = (at + size) % m_recentRoom;
        const char* text = reinterpret_cast<const char*>(kept.data() + sizeof head);
        RecentFrame& frame = into.emplace_back();
        frame.at = head.at;
        frame.channel = head.channel;
        frame.protocol.assign(text, head.protocol);
        text += head.protocol;
        frame.kind.assign(text, head.kind);
        text += head.kind;
        frame.station.assign(text, head.station);
        text += head.station;
        frame.items = head.items;
        frame.size = head.size;
        AppendHex(frame.hex, std::span(reinterpret_cast<const std::uint8_t*>(text), head.head));
    }
}

// Gives kMinuteBuckets numbers, the last for the minute of `now`, which may still be growing.
std::vector<std::uint64_t> ChannelCounters::FramesPerMinute(std::int64_t now) const {
    std::vector<std::uint64_t> counts;
    counts.reserve(kMinuteBuckets);
    const std::int64_t last = now / 60;
    for (std::int64_t m = last - static_cast<std::int64_t>(kMinuteBuckets) + 1; m <= last; ++m) {
        if (m < 0) {
            counts.push_back(0);
            continue;
        }
        const std::uint64_t bucket =
            m_minutes[static_cast<std::size_t>(m) % kMinuteBuckets].load(kRelaxed);
        // A bucket not written in minute m still carries an older tag, or 0, and counts as no
        // frames: the count of minute 32 is not shown for minute 62.
        counts.push_back((bucket & kMinuteMask) == MinuteTag(m) ? bucket & ~kMinuteMask : 0);
    }
    return counts;
}

void ChannelCounters::Message(int a, int b, int c, const std::string& text) {
    const bool failed = EndsWith(text, host::kFailedWriteSuffix);
    switch (host::KindOfMessage(a, b, c)) {
        case host::MessageKind::Radio:
            // The wake-up is known by its exact text, so a change of wording where the line is
            // made would stop this count.
            if (text == "send wakeup stream") {
                Add(wakeups, 1);
            }
            break;
        case host::MessageKind::Command:
            Add(failed ? commandsFailed : commandsWritten, 1);
            break;
        case host::MessageKind::Relay:
            // Tested before the failed suffix, so a line that fits both is counted once, as
            // dropped.
            Add(host::IsDroppedRelay(text) ? relayDropped
                : failed                   ? relayFailures
                                           : relayFrames,
                1);
            break;
        case host::MessageKind::Port:
        case host::MessageKind::Other:
            break;
    }
}

// Finds the key's slot or takes the first free one, without a lock, as Station and ObserveQueue
// may both come here. The search ends at the key or at a free slot, so a known station costs no
// more steps than its place in the table.
std::size_t ChannelCounters::SlotIndex(std::uint64_t key) {
    if (key == 0) {
        return kStationSlots;
    }
    // Slots are taken in order and never given back, so the first free one ends the search.
    for (std::size_t i = 0; i < kStationSlots; ++i) {
        const std::size_t b = BlockOf(i);
        std::atomic<StationCounters*>& block = m_stationBlocks[b];
        StationCounters* made = block.load(std::memory_order_acquire);
        if (made == nullptr) {
            auto fresh = std::make_unique<StationCounters[]>(StationBlockSize(b));
            // When another thread made the block first, the exchange fails and leaves that block
            // in `made`; the one made here is freed by its unique_ptr.
            if (block.compare_exchange_strong(made, fresh.get(), std::memory_order_acq_rel)) {
                made = fresh.release();
            }
        }
        StationCounters& slot = made[i - StationBlockStart(b)];
        std::uint64_t held = slot.key.load(std::memory_order_acquire);
        // A lost race puts the winner's key into `held`. If it is the same station, the next test
        // returns this slot, and no second one is taken; otherwise the search goes on.
        if (held == 0 && slot.key.compare_exchange_strong(held, key, std::memory_order_acq_rel)) {
            return i;
        }
        if (held == key) {
            return i;
        }
    }
    return kStationSlots;
}

// Only looks and makes nothing. SlotIndex's "full" answer, kStationSlots, falls under the first
// test and becomes null.
StationCounters* ChannelCounters::SlotAt(std::size_t index) const {
    if (index >= kStationSlots) {
        return nullptr;
    }
    const std::size_t b = BlockOf(index);
    StationCounters* made = m_stationBlocks[b].load(std::memory_order_acquire);
    return made != nullptr ? &made[index - StationBlockStart(b)] : nullptr;
}

StationCounters* ChannelCounters::Slot(std::uint64_t key) {
    return SlotAt(SlotIndex(key));
}

StationCounters* ChannelCounters::Station(std::string_view station) {
    return Slot(StationKey(station));
}

void ChannelCounters::Configure(int rtu) {
    if (StationCounters* slot = Slot(StationKey(rtu))) {
        slot->configured.store(true, kRelaxed);
    }
}

// Counts the queue by slot in a local array and then stores it, so that a station whose commands
// are gone goes back to 0 and readers never see a half-counted number.
void ChannelCounters::ObserveQueue(const CCommandList& commands,
                                   const std::optional<RadioTimes>& times, std::int64_t now) {
    std::array<int, kStationSlots> waiting{};
    for (const auto& command : commands) {
        // May take a slot for a station not heard yet, so it has to come before the walk over the
        // slots. Commands without a slot still count in commandsWaiting.
        if (const std::size_t i = SlotIndex(StationKey(command->m_nRTU)); i < kStationSlots) {
            ++waiting[i];
        }
    }
    commandsWaiting.store(static_cast<int>(commands.size()), kRelaxed);
    for (std::size_t i = 0; i < kStationSlots; ++i) {
        StationCounters* made = SlotAt(i);
        if (made == nullptr) {
            // Blocks are made in order, so the first missing one means no later slot exists.
            break;
        }
        StationCounters& slot = *made;
        slot.waiting.store(waiting[i], kRelaxed);
        if (!slot.configured.load(kRelaxed)) {
            continue;
        }
        // The key came from Configure's RTU number, so taking off the one and dividing by 32 gives
        // that number back.
        const CRTUState* state =
            CRTUState::GetRTUState(static_cast<int>((slot.key.load(kRelaxed) - 1) / 32));
        WakeState wake = WakeState::Unknown;
        if (state != nullptr && times) {
            const int sleepSeconds = times->sleep;
            const int activeSeconds = times->active;
            // As the command pass tells it: never heard is asleep, and one being woken
            // does not count as asleep again before its wait after the stream has passed.
            const std::int64_t last = state->m_tmLastComm.GetTime();
            // With sleep 20, active 25 and the last exchange at 1000, an RTU being woken counts as
            // waking until 1026; one not being woken is asleep from 1020.
            const std::int64_t sleep = state->m_bWakeup
                                           ? std::max<std::int64_t>(sleepSeconds, activeSeconds + 1)
                                           : sleepSeconds;
            wake = state->m_tmLastComm == CTime() || last + sleep <= now ? WakeState::Asleep
                   : state->m_bWakeup                                    ? WakeState::Waking
                                                                         : WakeState::Awake;
        }
        slot.wake.store(static_cast<int>(wake), kRelaxed);
    }
}

FrameCounts HostCounters::DecodedFrames() const {
    FrameCounts counts;
    for (const ChannelCounters* channel : Channels()) {
        // Goes one past the known kinds to take in the "other" counter. Kinds with no frames get
        // no entry in the map.
        for (std::size_t i = 0; i <= kFrameKindCount; ++i) {
            const std::uint64_t n = channel->frames[i].load(kRelaxed);
            if (n == 0) {
                continue;
            }
            const bool known = i < kFrameKindCount;
            counts[{channel->Number(), known ? kFrameKinds[i].protocol : "other",
                    known ? kFrameKinds[i].kind : "other"}] += static_cast<long>(n);
        }
    }
    return counts;
}

std::uint64_t HostCounters::FramesDecoded() const {
    std::uint64_t total = 0;
    for (const ChannelCounters* channel : Channels()) {
        for (const auto& n : channel->frames) {
            total += n.load(kRelaxed);
        }
    }
    return total;
}

HostCounters::HostCounters() : m_startNs(SteadyNs()) {}

HostCounters::~HostCounters() = default;

// Runs on one thread. A number already known returns its counters as they are, and the new name
// and port are ignored.
ChannelCounters* HostCounters::Add(int number, std::string name, std::string port) {
    if (ChannelCounters* known = Find(number)) {
        return known;
    }
    const std::size_t count = m_count.load(kRelaxed);
    if (count == kMaxChannels) {
        return nullptr;
    }
    // Channel 300 goes to block 1, slot 44. A count of 256 asks for block 1 while one block is
    // owned, and so makes it.
    const std::size_t block = count / kBlockSlots;
    if (block == m_ownedBlocks.size()) {
        m_ownedBlocks.push_back(std::make_unique<Block>());
        m_blocks[block].store(m_ownedBlocks.back().get(), std::memory_order_release);
    }
    m_owned.push_back(std::make_unique<ChannelCounters>(number, std::move(name), std::move(port)));
    ChannelCounters* made = m_owned.back().get();
    (*m_ownedBlocks[block])[count % kBlockSlots].store(made, std::memory_order_release);
    // Raised last, after the block and the slot are stored: a reader that sees the new count in
    // Channels finds both pointers filled in.
    m_count.store(count + 1, std::memory_order_release);
    m_byNumber.emplace(number, made);
    return made;
}

ChannelCounters* HostCounters::Find(int number) const {
    const auto it = m_byNumber.find(number);
    return it == m_byNumber.end() ? nullptr : it->second;
}

// A copy of the list as it stood when the count was read. The pointers hold for as long as this
// object does, as no channel is taken out.
std::vector<const ChannelCounters*> HostCounters::Channels() const {
    const std::size_t count = m_count.load(std::memory_order_acquire);
    std::vector<const ChannelCounters*> list;
    list.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Block* block = m_blocks[i / kBlockSlots].load(std::memory_order_acquire);
        list.push_back((*block)[i % kBlockSlots].load(std::memory_order_acquire));
    }
    return list;
}

double HostCounters::Uptime() const {
    // Taken from the steady clock, so setting the system clock does not shift it.
    return static_cast<double>(SteadyNs() - m_startNs) / 1e9;
}

CountingPort::CountingPort(std::unique_ptr<CPort> port, ChannelCounters& counters)
    : m_port(std::move(port)), m_counters(counters) {
    // A port handed over open will not pass through Open here, so its opening is counted now and
    // the state starts as open.
    if (m_port->IsOpen()) {
        m_counters.PortOpened(true);
    }
}

bool CountingPort::Open() {
    const bool ok = m_port->Open();
    m_counters.PortOpened(ok);
    return ok;
}

void CountingPort::Close() {
    m_port->Close();
    m_counters.PortClosed();
}

bool CountingPort::Read(CExByteArray& into) {
    // The port appends to what `into` already holds, so the growth is what was received. Bytes
    // that came before a failure count as well, and then the loss is noted.
    const int before = into.GetSize();
    const bool ok = m_port->Read(into);
    if (into.GetSize() > before) {
        m_counters.Received(static_cast<std::size_t>(into.GetSize() - before));
    }
    if (!ok) {
        m_counters.PortLost();
    }
    return ok;
}

bool CountingPort::Write(const std::uint8_t* data, std::size_t count) {
    const bool ok = m_port->Write(data, count);
    m_counters.Written(count, ok);
    return ok;
}

namespace {

// Adds to the protocol's entry or appends a new one, which keeps the order in which protocols
// first came.
void AddTo(std::vector<std::pair<std::string, host::RejectCounts>>& list,
           const std::string& protocol, const host::RejectCounts& counts) {
    for (auto& [name, total] : list) {
        if (name == protocol) {
            total += counts;
            return;
        }
    }
    list.emplace_back(protocol, counts);
}

}  // namespace

// Adds the old object's counts to the kept ones before letting go of it, so it must still exist
// here. After 40 bytes were rejected and null was attached, a new object that counts 5 makes
// Rejects give 45. Attaching the object already attached would count its bytes twice.
void ChannelCounters::AttachRejects(const host::CRejectCounters* rejects) {
    std::scoped_lock lock(m_rejectsMutex);
    if (m_rejects != nullptr) {
        for (const auto& [protocol, counts] : m_rejects->All()) {
            AddTo(m_rejectsKept, protocol, counts);
        }
    }
    m_rejects = rejects;
}

std::vector<std::pair<std::string, host::RejectCounts>> ChannelCounters::Rejects() const {
    // Held while m_rejects is read, so AttachRejects(nullptr) cannot return, and the object end,
    // in the middle of a reader's walk.
    std::scoped_lock lock(m_rejectsMutex);
    std::vector<std::pair<std::string, host::RejectCounts>> list = m_rejectsKept;
    if (m_rejects != nullptr) {
        for (const auto& [protocol, counts] : m_rejects->All()) {
            AddTo(list, protocol, counts);
        }
    }
    return list;
}

std::vector<RejectRow> ReadRejects(const HostCounters& counters) {
    std::vector<RejectRow> rows;
    for (const ChannelCounters* channel : counters.Channels()) {
        const auto counted = channel->Rejects();
        const auto find = [&](std::string_view protocol) {
            return std::find_if(counted.begin(), counted.end(),
                                [&](const auto& entry) { return entry.first == protocol; });
        };
        // Both get a row even with nothing rejected, with zero counts, so a channel has at least
        // two rows. The loop below passes them over to avoid listing them twice.
        for (const char* protocol : {"BIN", "TEXT"}) {
            const auto it = find(protocol);
            rows.push_back({channel->Number(), protocol,
                            it != counted.end() ? it->second : host::RejectCounts{}});
        }
        for (const auto& [protocol, counts] : counted) {
            if (protocol != "BIN" && protocol != "TEXT") {
                rows.push_back({channel->Number(), protocol, counts});
            }
        }
    }
    return rows;
}

}  // namespace vhfhost
