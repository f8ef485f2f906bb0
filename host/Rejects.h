#pragma once
// Bytes that one channel's receive protocols rejected, per protocol and reason. The host's
// loop makes a channel's counters the current ones of its thread while the channel's pass
// runs; the protocols count into whatever counters are current, so each channel's
// rejections stay its own. Counting takes no lock once a protocol object has found its
// slot; reading works from any thread.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CZELAcqThread;

namespace host {

// Bytes a protocol dropped, by why it dropped them. On a channel, the bytes a protocol
// passes over go on to the protocols after it in the channel's list: only the last one
// that makes a protocol counts them, so that a byte counts once, when no protocol of the
// list takes it. A frame a protocol took and could not decode counts at once.
struct RejectCounts {
    std::uint64_t noSync = 0;     // bytes that do not start a frame
    std::uint64_t badLength = 0;  // a length that cannot be (binary), or no close in time (text)
    std::uint64_t badCrc = 0;     // CRC (binary) or checksum (text) mismatch
    std::uint64_t badFormat = 0;  // content that does not parse (a whole frame, or a text byte)

    std::uint64_t Total() const { return noSync + badLength + badCrc + badFormat; }
    RejectCounts& operator+=(const RejectCounts& other) {
        noSync += other.noSync;
        badLength += other.badLength;
        badCrc += other.badCrc;
        badFormat += other.badFormat;
        return *this;
    }
    bool operator==(const RejectCounts&) const = default;
};

class CRejectCounters {
public:
    // One protocol's counts.
    class CSlot {
    public:
        void Add(const RejectCounts& counts);
        RejectCounts Load() const;
        void Reset();

    private:
        std::atomic<std::uint64_t> m_noSync{0};
        std::atomic<std::uint64_t> m_badLength{0};
        std::atomic<std::uint64_t> m_badCrc{0};
        std::atomic<std::uint64_t> m_badFormat{0};
    };

    // The slot of a protocol, made on first use; it lives as long as the counters.
    CSlot& For(std::string_view protocol);
    // Zero for a protocol that never counted anything.
    RejectCounts Get(std::string_view protocol) const;
    // Every protocol that has a slot, in the order they first counted.
    std::vector<std::pair<std::string, RejectCounts>> All() const;
    void Reset();

    // The current counters of this thread; null when none are.
    static CRejectCounters* Current();

    // Unique in the process, so that a cached slot is never taken for one of other counters
    // made at the same address.
    std::uint64_t Id() const { return m_nId; }

private:
    static std::uint64_t NextId();

    const std::uint64_t m_nId = NextId();
    mutable std::mutex m_mutex;
    // A list: it keeps the slots where they are as it grows, and holds nothing while it
    // is empty (a deque holds a 512-byte block, for every channel).
    std::list<std::pair<std::string, CSlot>> m_slots;
};

// What a protocol object counts through: the slot of its protocol in the current counters,
// found again only when the current counters change.
class CRejectSlotCache {
public:
    // Nothing is counted when no counters are current.
    void Add(std::string_view protocol, const RejectCounts& counts) {
        CRejectCounters* current = CRejectCounters::Current();
        if (current == nullptr) {
            return;
        }
        AddTo(*current, protocol, counts);
    }
    // Bytes the protocol passed over: counted where no protocol after it in the current
    // channel's list could take them (always when no channel is current).
    void AddPassedOver(std::string_view protocol, const RejectCounts& counts);

private:
    void AddTo(CRejectCounters& current, std::string_view protocol, const RejectCounts& counts) {
        if (m_pSlot == nullptr || m_nCountersId != current.Id()) {
            m_pSlot = &current.For(protocol);
            m_nCountersId = current.Id();
        }
        m_pSlot->Add(counts);
    }

    CRejectCounters::CSlot* m_pSlot = nullptr;
    std::uint64_t m_nCountersId = 0;
    // Whether this protocol is the current channel's last, found on first use (a protocol
    // object lives for one turn of one pass).
    enum class Last { Unknown, Yes, No } m_last = Last::Unknown;
};

// Makes `counters` the current ones of this thread while it lives (scopes nest), and
// `channel` (when given) the channel whose protocol list says which protocol is last.
class CCountRejectsInto {
public:
    explicit CCountRejectsInto(CRejectCounters& counters, const CZELAcqThread* channel = nullptr);
    ~CCountRejectsInto();
    CCountRejectsInto(const CCountRejectsInto&) = delete;
    CCountRejectsInto& operator=(const CCountRejectsInto&) = delete;

    // The channel of the innermost scope; null when none was given.
    static const CZELAcqThread* CurrentChannel();

private:
    CRejectCounters* m_pPrevious;
    const CZELAcqThread* m_pPreviousChannel;
};

}  // namespace host
