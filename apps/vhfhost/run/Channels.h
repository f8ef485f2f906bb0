#pragma once
// The channels of one run: made by the module's factory, configured and initialised the
// way the host does it, each run on its own thread by the host's loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/output/OutputStage.h"
#include "apps/vhfhost/run/Module.h"
#include "apps/vhfhost/status/Counters.h"
#include "host/Rejects.h"
#include "host/VERUDAR.h"
#include "host/protocols/Decoded.h"

namespace vhfhost {

// The host's hand on the commands queued on a channel (the command desk): it sees each
// pass begin and end, the channel's message lines, and a channel that goes away with
// commands still queued. Called on the channel's thread, except Removed.
class CommandKeeper {
public:
    virtual ~CommandKeeper() = default;
    virtual void BeforePass(CZELAcqThread& channel) = 0;
    // With m_csCommand held: takes out what is done and tells the outcomes.
    virtual void AfterPass(CZELAcqThread& channel, ChannelCounters* counters) = 0;
    virtual void Message(CZELAcqThread& channel, int a, int b, int c, const std::string& text) = 0;
    // The channel has stopped; its queued commands are dropped for the reason given.
    virtual void Removed(CZELAcqThread& channel, std::string_view why) = 0;
};

struct ChannelSetup {
    std::string type = kDefaultChannelType;  // made by the factory registered for it
    CCommChannel record;  // number, name, protocol lists, retry minutes, parameter text
    std::unique_ptr<CPort> port;
    std::chrono::milliseconds reopenInterval{1000};
    std::chrono::milliseconds pollInterval{20};
    // More of the host's work on the channel's thread after each pass.
    std::function<void(CZELAcqThread&)> passHook;
    // Where the channel's port, messages, frames and command queue are counted; may be
    // null.
    ChannelCounters* counters = nullptr;
    // Follows the channel's commands; null: written ones are taken out, failed ones
    // after kMaxCommandAttempts.
    CommandKeeper* commands = nullptr;
    // Sees each frame the channel decoded, on its thread (the relay routes); may be empty.
    std::function<void(const hostproto::DecodedFrame&)> frameTap;
    // The configured RTUs of this channel: a frame of one marks it as heard.
    std::vector<int> rtus;
    // Bytes the channel receives before any of its port's: what the channel it replaces
    // had read and not yet made a frame of (see ChannelSet::Handover).
    std::vector<std::uint8_t> firstBytes;
};

// Where the channels' decoded frames go. Each channel has an inlet of the stage and
// counts into its own counters, so that no frame touches what another channel's thread
// locks.
struct FrameRoute {
    OutputStage* stage = nullptr;  // none: frames are counted only
};

// A command leaves the queue once written, or after this many failed writes.
inline constexpr int kMaxCommandAttempts = 3;

class ChannelSet {
public:
    // Each channel's frames take `route`; what a channel's pass decoded goes to the stage
    // at the end of the pass.
    ChannelSet(const ChannelModule& module, Output& output, FrameRoute route = {});
    ~ChannelSet();
    ChannelSet(const ChannelSet&) = delete;
    ChannelSet& operator=(const ChannelSet&) = delete;

    // Stores the channel's record, makes the channel of its type, gives it its port and
    // message sink, and runs Initialize. Null, with `error`, when the module makes no
    // channel of that type.
    CZELAcqThread* Add(ChannelSetup setup, std::string& error);
    // Runs every channel on its own thread.
    bool Start(std::string& error);
    // Stops and joins every thread, then destroys the channels (which closes their
    // ports). Safe to call twice.
    void Stop();
    // What a channel stopped for a restart leaves to the one made in its place on the same
    // line: its port, still open, and the bytes it had read after the end of its last
    // frame (the start of the frame in flight), at most kHandoverBytes of them.
    struct Handover {
        std::unique_ptr<CPort> port;
        std::vector<std::uint8_t> bytes;
    };
    static constexpr std::size_t kHandoverBytes = 1024;
    // Stops one channel, destroys it and removes its record; the others run on. With
    // `handover`, its port and unread bytes are kept there. The number of queued commands
    // that went with it, dropped for `why`.
    std::size_t Remove(int number, Handover* handover = nullptr,
                       std::string_view why = "channel removed");

    CZELAcqThread* Find(int number) const;
    ChannelCounters* CountersOf(int number) const;
    // The configured RTUs of a running channel, after a reload.
    void SetRtus(int number, const std::vector<int>& rtus);
    // Queues a command on a channel, as other host threads do, and counts it; false when
    // the channel is not there.
    bool Queue(int number, std::unique_ptr<CZELCommand> command);
    std::size_t Size() const { return m_channels.size(); }
    // Channels whose port was open at the end of their latest pass.
    std::size_t UpCount() const;
    // Asks every channel for a pass now, idle or not; Stuck then tells whether each came.
    void Probe();
    // A channel started before `since` that has finished no pass since then (it is
    // stuck), or nothing when every one has.
    std::optional<int> Stuck(std::chrono::steady_clock::time_point since) const;

    // The bytes a protocol rejected on every channel of the set, stopped ones included.
    host::RejectCounts Rejected(const std::string& protocol) const;

private:
    void RetireCommands(CZELAcqThread& channel, ChannelCounters* counters, CommandKeeper* keeper,
                        const std::optional<RadioTimes>& wake);
    void RetireAlone(CZELAcqThread& channel, ChannelCounters* counters);
    // Adds what a stopped channel's protocols rejected to the set's account; its counters
    // keep what it counted.
    void KeepRejects(CZELAcqThread& stopped, ChannelCounters* counters);
    // Relay frames that still waited for the port end with their channel: told and counted
    // as dropped.
    void DropWaitingRelay(const CZELAcqThread& stopped, ChannelCounters* counters);

    // What a channel does with its decoded frames, on its own thread.
    struct Frames {
        std::unique_ptr<OutputStage::Inlet> inlet;
        ChannelCounters* counters = nullptr;
        // The configured RTUs of the channel, by number. Taken by the channel's thread per
        // frame and by a reload: no other channel's thread takes it.
        std::mutex rtusMutex;
        std::vector<std::pair<int, CRTUState*>> rtus;
        std::atomic<bool> anyRtus{false};  // rtus is not empty: a frame need not look
        // The newest bytes that entered the channel and the last frame decoded, on the
        // channel's thread; after each pass the bytes up to that frame's end are dropped,
        // so what stays is what no frame was made of yet.
        std::vector<std::uint8_t> unread;
        std::vector<std::uint8_t> lastFrame;
        // When the pass's latest bytes were read (0: none yet): the received time of the
        // frames they end, read once a read rather than once a frame.
        std::int64_t readAtMs = 0;
        void Take(const hostproto::DecodedFrame& frame);
        void SetRtus(const std::vector<int>& numbers);
        void Received(std::span<const std::uint8_t> bytes);
        void PassEnded();
    };

    const ChannelModule& m_module;
    Output& m_output;
    FrameRoute m_route;
    struct Running {
        // Made before the channel, and so ended after it: the channel's sink uses it.
        Frames frames;
        std::unique_ptr<CZELAcqThread> channel;
        ChannelCounters* counters = nullptr;
        CommandKeeper* commands = nullptr;
        bool started = false;
        std::chrono::steady_clock::time_point startedAt{};
        // Written by the channel's thread after each pass, read by the main thread.
        std::atomic<std::chrono::steady_clock::rep> lastPass{0};
        std::atomic<bool> portUp{false};
    };
    // A joined channel's port no longer counts as up.
    void Forget(Running& stopped);
    // Takes a joined channel's port, unwrapped, and the bytes it left unread.
    static void HandOver(Running& stopped, Handover& handover);
    std::vector<std::unique_ptr<Running>> m_channels;
    // Entries whose portUp is true: changed only when a channel's port goes up or down.
    std::atomic<std::size_t> m_up{0};
    // What stopped channels had rejected, per protocol.
    std::map<std::string, host::RejectCounts, std::less<>> m_stoppedRejects;
};

}  // namespace vhfhost
