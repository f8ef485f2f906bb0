#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vhf/Messages.h"
#include "vhf/VHFAcq.h"

namespace {

constexpr int kDefaultRetryMinutes = 5;
constexpr const char* kWakeupText = "send wakeup stream";

// The byte sequence that makes a sleeping radio RTU listen: 00 01 ... 13.
using WakeupStream = std::array<std::uint8_t, 20>;

WakeupStream MakeWakeupStream() {
    WakeupStream stream{};
    for (std::size_t i = 0; i < stream.size(); ++i) {
        stream[i] = static_cast<std::uint8_t>(i);
    }
    return stream;
}

enum class Visit {
    Next,       // go on with the command at the next position
    SamePlace,  // the command was discarded; its follower now holds this position
    EndOfPass,  // a written command blocks everything behind it
};

CTimeSpan Seconds(std::int64_t seconds) {
    return CTimeSpan(seconds);
}

// The channel record's retry interval as it stands (0 retries at once); 5 minutes when the
// channel has no record.
int RetryMinutes(const CVHFAcq& channel) {
    std::unique_ptr<CCommChannel> record = CCommChannelRT::GetCommChannelRT(
        CCommChannel::GetName(channel.m_nChannel, channel.m_strChannel, 0));
    return record ? record->m_nRetryMinutes : kDefaultRetryMinutes;
}

void Discard(CCommandList& list, const CZELCommand* command) {
    auto it = std::find_if(list.begin(), list.end(),
                           [command](const auto& entry) { return entry.get() == command; });
    if (it != list.end()) {
        list.erase(it);
    }
}

// The gate after the due time: the command's RTU is known and may be sent to. Null when
// the command waits for a later pass.
CRTUState* SendableState(const CZELCommand& command) {
    CRTUState* state = CRTUState::GetRTUState(command.m_nRTU);
    if (state == nullptr || (command.m_bSkipIfSent != 0 && state->m_bCmdSent)) {
        return nullptr;
    }
    return state;
}

// Whether the RTU needs the wake-up stream before its next command. One never heard is
// asleep whatever the timings say; one being woken is not asleep again before its wait
// after the stream has passed, so a sleep time at or below the active time cannot send a
// new stream on every pass and the command never.
bool Asleep(const CVHFAcq& channel, const CRTUState& state, const CTime& now) {
    if (state.m_tmLastComm == CTime()) {
        return true;
    }
    std::int64_t sleep = channel.m_nSleepTime;
    if (state.m_bWakeup) {
        sleep = std::max(sleep, std::int64_t{channel.m_nActiveTime} + 1);
    }
    return state.m_tmLastComm + Seconds(sleep) <= now;
}

// Wakes a radio that counts as asleep; true when it is ready to hear the command now.
bool WakeUp(CVHFAcq& channel, CRTUState& state, const CTime& now, const WakeupStream& wakeup) {
    if (Asleep(channel, state, now)) {
        // A stream that did not go out woke nothing: the RTU stays as it was, and a later
        // pass tries again. The failure is reported once until a stream goes out again (the
        // host counts every refused write itself).
        if (channel.WriteToComm(wakeup.data(), static_cast<int>(wakeup.size())) == 0) {
            if (!channel.m_bWakeupFailReported) {
                channel.m_bWakeupFailReported = true;
                channel.ReportMsg(1, 0, 2, std::string(kWakeupText) + vhf::kFailedSuffix);
            }
            return false;
        }
        channel.m_bWakeupFailReported = false;
        state.m_tmLastComm = now;
        state.m_bWakeup = true;
        channel.ReportMsg(1, 0, 2, kWakeupText);
    }
    if (state.m_bWakeup) {
        // Still waking: the radio needs m_nActiveTime after the stream.
        return state.m_tmLastComm + Seconds(channel.m_nActiveTime) <= now;
    }
    // Awake, but once the window after the last exchange has closed it waits until the RTU
    // counts as asleep and is woken.
    return now <= state.m_tmLastComm + Seconds(channel.m_nCmdTime);
}

// The protocol makes a rebuilt command's bytes afresh; false when it made none.
bool Rebuild(CZELCommand& command, CProtocol& protocol) {
    command.m_arrBytes.RemoveAll();
    command.m_strText = protocol.BuildCommand(command.m_arrBytes, command.m_dwParam);
    return !command.m_arrBytes.IsEmpty();
}

// Writes the command's bytes and reports both lines; true when written.
bool Write(CVHFAcq& channel, CZELCommand& command, CProtocol& protocol, const CTime& now) {
    const std::string description = protocol.DescribeCommand(command.m_arrBytes);
    const bool written =
        channel.WriteToComm(command.m_arrBytes.GetData(), command.m_arrBytes.GetSize()) != 0;
    command.m_tmLastSend = now;
    ++command.m_nSendCount;
    const std::string suffix = written ? "" : vhf::kFailedSuffix;
    channel.ReportMsg(1, 0, 2, description + suffix);
    channel.ReportMsg(2, command.m_nRTU, 2, command.m_strText + suffix);
    return written;
}

// After an attempt: the next due time, the command's state and the RTU's, or the hand-back.
void Record(CVHFAcq& channel, CZELCommand& command, CRTUState& state, bool written,
            const CTime& now) {
    command.m_tmDue += CTimeSpan(0, 0, RetryMinutes(channel), 0);
    if (written) {
        command.m_nState = CZELCommand::kStateWritten;
        state.m_tmLastComm = now;
        state.m_bWakeup = false;
        state.m_bCmdSent = true;
    } else {
        command.m_nState = CZELCommand::kStateFailed;
        channel.SwitchCommand(&command);
    }
}

Visit VisitCommand(CVHFAcq& channel, CZELCommand* command, const WakeupStream& wakeup) {
    if (command == nullptr) {
        return Visit::Next;
    }
    if (command->m_nState == CZELCommand::kStateWritten) {
        return Visit::EndOfPass;
    }
    // One reading serves every comparison and every time stored during this visit.
    const CTime now = CTime::GetCurrentTime();
    if (command->m_tmDue > now) {
        return Visit::Next;
    }
    CRTUState* state = SendableState(*command);
    if (state == nullptr || !WakeUp(channel, *state, now, wakeup)) {
        return Visit::Next;
    }

    std::unique_ptr<CRTUDef> definition = CRTUDefRT::GetRTUDefRT(command->m_nRTU);
    if (!definition) {
        return Visit::Next;
    }
    std::unique_ptr<CProtocol> protocol =
        CProtocol::CreateNew(command->m_strProtocolName, definition.get());
    if (!protocol) {
        return Visit::Next;
    }
    if (command->m_nType == CZELCommand::kTypeRebuilt && !Rebuild(*command, *protocol)) {
        // The protocol may still use its definition while it is destroyed.
        protocol.reset();
        definition.reset();
        Discard(channel.m_arrCommand, command);
        return Visit::SamePlace;
    }
    const bool written = Write(channel, *command, *protocol, now);
    protocol.reset();
    definition.reset();
    Record(channel, *command, *state, written, now);
    return Visit::Next;
}

}  // namespace

void CVHFAcq::SendCommand() {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    if (GetCommChState(first, second) == 0 || second != 0) {
        return;
    }
    const WakeupStream wakeup = MakeWakeupStream();

    std::scoped_lock lock(m_csCommand);
    // The length is read before every visit: a host call made during a visit may take
    // the lock again on this thread and shorten the list.
    std::size_t index = 0;
    while (index < m_arrCommand.size()) {
        switch (VisitCommand(*this, m_arrCommand[index].get(), wakeup)) {
            case Visit::Next:
                ++index;
                break;
            case Visit::SamePlace:
                break;
            case Visit::EndOfPass:
                return;
        }
    }
}
