#pragma once
// The channels of one run: made by the module's factory, configured and initialised the
// way the host does it, each run on its own thread by the host's loop.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/run/Module.h"
#include "apps/vhfhost/status/Counters.h"
#include "host/Rejects.h"
#include "host/VERUDAR.h"

namespace vhfhost {

struct ChannelSetup {
    CCommChannel record;  // number, name, protocol lists, retry minutes, parameter text
    std::unique_ptr<CPort> port;
    std::chrono::milliseconds reopenInterval{1000};
    std::chrono::milliseconds pollInterval{20};
    // More of the host's work on the channel's thread after each pass.
    std::function<void(CZELAcqThread&)> passHook;
    // Where the channel's port, messages and command queue are counted; may be null.
    ChannelCounters* counters = nullptr;
};

// A command leaves the queue once written, or after this many failed writes.
inline constexpr int kMaxCommandAttempts = 3;

class ChannelSet {
public:
    // `afterPass` runs on every channel's thread after each pass (the output stage's
    // Flush).
    ChannelSet(const VhfModule& module, Output& output, std::function<void()> afterPass = {});
    ~ChannelSet();
    ChannelSet(const ChannelSet&) = delete;
    ChannelSet& operator=(const ChannelSet&) = delete;

    // Stores the channel's record, makes the channel, gives it its port, message sink and
    // timings, and runs Initialize. Null, with `error`, when the module makes no channel.
    CZELAcqThread* Add(ChannelSetup setup, std::string& error);
    // Runs every channel on its own thread.
    bool Start(std::string& error);
    // Stops and joins every thread, then destroys the channels (which closes their
    // ports). Safe to call twice.
    void Stop();
    // Stops one channel, destroys it and removes its record; the others run on. The
    // number of queued commands that went with it.
    std::size_t Remove(int number);

    CZELAcqThread* Find(int number) const;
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
    // The channel's sleep and active times, read once its parameter text is.
    struct WakeTimes {
        int sleep;
        int active;
    };
    void RetireCommands(CZELAcqThread& channel, ChannelCounters* counters, const WakeTimes& wake);
    // Adds what a stopped channel's protocols rejected to the set's account; its counters
    // keep what it counted.
    void KeepRejects(CZELAcqThread& stopped, ChannelCounters* counters);

    const VhfModule& m_module;
    Output& m_output;
    std::function<void()> m_afterPass;
    struct Running {
        std::unique_ptr<CZELAcqThread> channel;
        ChannelCounters* counters = nullptr;
        bool started = false;
        std::chrono::steady_clock::time_point startedAt{};
        // Written by the channel's thread after each pass, read by the main thread.
        std::atomic<std::chrono::steady_clock::rep> lastPass{0};
        std::atomic<bool> portUp{false};
    };
    std::vector<std::unique_ptr<Running>> m_channels;
    // What stopped channels had rejected, per protocol.
    std::map<std::string, host::RejectCounts, std::less<>> m_stoppedRejects;
};

}  // namespace vhfhost
