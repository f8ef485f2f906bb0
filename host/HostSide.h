#pragma once
// The host's side of the stand-in: what the host program (and tests, and the demo) do to
// channels, stores and registries that a module only reads or calls. A module's sources
// include host/VERUDAR.h and never this header.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/AcqThread.h"
#include "host/ChannelInfo.h"
#include "host/Port.h"
#include "host/Protocol.h"
#include "host/Records.h"
#include "host/Rejects.h"

namespace host {

// What a channel's host side does with what its protocols decode, on the channel's own
// thread. The host's protocols (host/protocols) define what is handed over; the channel
// only owns it, so that each channel's frames take a path of their own.
class CChannelOutput {
public:
    virtual ~CChannelOutput() = default;
    // Names the kind of output, so that its maker finds its own per frame without a
    // dynamic_cast: the address of something of the maker's.
    const void* Kind() const { return m_kind; }

protected:
    explicit CChannelOutput(const void* kind) : m_kind(kind) {}

private:
    const void* m_kind;
};

// The host's handle on one channel thread object.
class CChannelSide {
public:
    explicit CChannelSide(CZELAcqThread& thread) : m_thread(thread) {}

    void SetPort(std::unique_ptr<CPort> port);
    CPort* GetPort() const;
    // Takes the port away from a channel whose thread has ended, open or not, for a
    // channel made in its place; the channel is left with none.
    std::unique_ptr<CPort> TakePort();
    void SetMessageSink(MessageSink sink);
    // The channel's own frame output (host/protocols: SetFrameSink); null: none.
    void SetOutput(std::unique_ptr<CChannelOutput> output);
    CChannelOutput* Output() const;
    // Every piece of bytes the channel's port delivers or its module injects (test frames),
    // on the channel's thread, as it enters; none by default.
    void SetReceiveTrace(ReceiveTrace trace);
    // Least real time between two attempts of ReOpenComm to open the port. Each failed
    // attempt doubles the wait, up to kReopenBackoffLimit times the interval; an open
    // port starts it over. Losing the port, failing to open it and getting it back are
    // each reported once, as message lines 0, channel number, 1.
    void SetReopenInterval(std::chrono::milliseconds interval);
    static constexpr int kReopenBackoffLimit = 16;
    // Longest wait of the host's loop when only polling can tell it there is work: a
    // port without a descriptor to wait on, a clock that is held, a relay frame to retry.
    void SetPollInterval(std::chrono::milliseconds interval);
    // The host's own work on the channel's thread, after each pass of Run (set it before
    // CreateThread).
    void SetPassHook(std::function<void()> hook);
    // The host's own work on the channel's thread before each pass (set it before
    // CreateThread): what must not reach the pass, such as a command past its expiry.
    void SetBeforePassHook(std::function<void()> hook);
    // Where the channel hands back a command whose write failed (SwitchCommand); none by
    // default.
    void SetSwitchHook(std::function<void(CZELCommand*)> hook);
    // Queue a command / a relay item under the lists' locks, as other host threads do,
    // and wake the channel's loop.
    void QueueCommand(std::unique_ptr<CZELCommand> command);
    void QueueRelayItem(const void* data, std::size_t size);
    // Ends the wait of the channel's loop: for a host thread that changed its lists itself.
    void Wake() { m_thread.Wake(); }
    // What the channel's receive protocols rejected during its passes in the host's loop,
    // per protocol (a pass run outside the loop counts here inside a CCountRejectsInto).
    CRejectCounters& Rejects() const;

    // The sink of thread objects that were given none of their own.
    static void SetDefaultMessageSink(MessageSink sink);
    static MessageSink DefaultMessageSink();

private:
    CZELAcqThread& m_thread;
};

inline CChannelSide Side(CZELAcqThread& thread) {
    return CChannelSide(thread);
}

// The process-wide settings the channel loops need: the handler of their wake signal. A
// program makes them once at start, before any thread; the loop of a program that did not
// (a test, a tool) makes them when it starts.
void PrepareProcess();

// The record stores that the module reads: filled and reset by the host.
// Stores a record under CCommChannel::GetName(m_nChannel, m_strName, 0).
void PutChannel(const CCommChannel& record);
void RemoveChannel(const std::string& key);
void ClearChannels();
void PutRTUDef(const CRTUDef& def);
void RemoveRTUDef(int rtu);
void ClearRTUDefs();
// Makes (or returns) the live state record of an RTU.
CRTUState& AddRTUState(int rtu);
void ClearRTUStates();

// The protocol registry that CProtocol::CreateNew reads.
using ProtocolFactory = std::function<std::unique_ptr<CProtocol>(CRTUDef* def)>;
void RegisterProtocol(const std::string& name, ProtocolFactory factory);
void UnregisterProtocol(const std::string& name);
void UnregisterAllProtocols();
// Whether a protocol of that name is registered.
bool IsProtocolRegistered(const std::string& name);

// The channel-type registry that modules fill.
struct ChannelTypeRecord {
    std::string type;
    int flags = 0;
    std::string text;
    std::string label;
    FARPROC factory = nullptr;
    bool operator==(const ChannelTypeRecord&) const = default;
};
std::optional<ChannelTypeRecord> FindChannelType(const std::string& type);
// Every registered type, in the order of registration.
std::vector<std::string> ChannelTypeNames();
// Makes a channel of a registered type through its factory; null when unknown.
std::unique_ptr<CZELAcqThread> CreateChannel(const std::string& type, CWnd* parent);

}  // namespace host
