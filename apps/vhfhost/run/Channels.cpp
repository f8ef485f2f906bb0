/*
 * Builds, runs and takes down a set of channels. Add wires a channel's port, sinks and hooks
 * together before Start makes its thread; from then on received bytes and decoded frames go
 * through Frames, and the pass hook retires commands, flushes the frames and notes the port state
 * and the time. Stop and Remove join the thread before they read or destroy what it used.
 * m_channels itself has no lock, so the set must not be changed while another thread walks it.
 */
#include "apps/vhfhost/run/Channels.h"
#include "host/HostSide.h"

#include <algorithm>
#include <charconv>

#include "host/protocols/Decoded.h"
#include "platform/Clock.h"
#include "wire/ParamText.h"

namespace vhfhost {

namespace {

// What the status shows of a channel's radio timings: a VHF channel's are in its parameter
// text, read as the module reads it. Of other types nothing is known.
std::optional<RadioTimes> TimingsOf(const std::string& type, const std::string& param) {
    if (type != kDefaultChannelType) {
        return std::nullopt;
    }
    const wire::ParamValues values = wire::ReadParamText(param);
    return RadioTimes{values.sleep, values.active};
}

}  // namespace

ChannelSet::ChannelSet(const ChannelModule& module, Output& output, FrameRoute route)
    : m_module(module), m_output(output), m_route(route) {}

// Runs for a decoded frame on the channel's thread: counts it, marks its RTU as heard, keeps its
// bytes for PassEnded and submits it to the output stage if there is one.
void ChannelSet::Frames::Take(const hostproto::DecodedFrame& frame) {
    if (counters != nullptr) {
        counters->Frame(frame, platform::CClock::Now());
    }
    // A frame whose station is a configured RTU of this channel marks the RTU as heard
    // now (m_tmLastComm): this is the channel's own thread, where its command pass reads
    // it.
    int station = 0;
    const std::string& s = frame.station;
    // The whole station text must be a number: "12" gives 12, while "12a" parses but stops before
    // the end and is passed over, as is an empty text.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), station);
    // The flag is read before the lock, so a channel without configured RTUs does not take the
    // mutex for a frame.
    if (anyRtus.load(std::memory_order_acquire) && !s.empty() && ec == std::errc() &&
        end == s.data() + s.size()) {
        std::scoped_lock lock(rtusMutex);
        for (const auto& [number, state] : rtus) {
            if (number == station) {
                state->m_tmLastComm = CTime::GetCurrentTime();
                break;
            }
        }
    }
    // A later frame of the same pass overwrites this one; PassEnded needs just the last, since the
    // bytes before it are used up as well.
    lastFrame.assign(frame.bytes.begin(), frame.bytes.end());
    if (inlet) {
        // Without a read in this pass there is no read time, and the present time stands in for
        // it.
        inlet->Submit(frame, readAtMs != 0 ? readAtMs : platform::CClock::NowMs());
    }
}

// Keeps the newest kHandoverBytes bytes that came in, so that a channel made in this one's place
// can go on with a half-received frame.
void ChannelSet::Frames::Received(std::span<const std::uint8_t> bytes) {
    readAtMs = platform::CClock::NowMs();
    // A read this large fills the window alone, so what was held before is replaced and not
    // appended to.
    if (bytes.size() >= kHandoverBytes) {
        unread.assign(bytes.end() - static_cast<std::ptrdiff_t>(kHandoverBytes), bytes.end());
        return;
    }
    unread.insert(unread.end(), bytes.begin(), bytes.end());
    // The oldest bytes give way: 1000 held and 100 new make 1100, so the first 76 go and 1024
    // stay.
    if (unread.size() > kHandoverBytes) {
        unread.erase(unread.begin(),
                     unread.begin() + static_cast<std::ptrdiff_t>(unread.size() - kHandoverBytes));
    }
}

// Cuts unread down to what followed the pass's last frame. It must run after the pass's frames
// were taken and before the next read, since it also resets the read time and the last frame.
void ChannelSet::Frames::PassEnded() {
    readAtMs = 0;
    if (lastFrame.empty()) {
        return;
    }
    // The last match is wanted, as equal frames may come twice: with unread A B A B C and a last
    // frame A B, only C stays. If the frame's bytes are not found, unread is left as it is.
    const auto end =
        std::find_end(unread.begin(), unread.end(), lastFrame.begin(), lastFrame.end());
    if (end != unread.end()) {
        unread.erase(unread.begin(), end + static_cast<std::ptrdiff_t>(lastFrame.size()));
    }
    lastFrame.clear();
}

namespace {

// A port that yields some bytes before its own: what the channel it follows had read.
class PrefixedPort : public CPort {
public:
    PrefixedPort(std::unique_ptr<CPort> port, std::vector<std::uint8_t> first)
        : m_port(std::move(port)), m_first(std::move(first)) {}
    bool Open() override { return m_port->Open(); }
    void Close() override { m_port->Close(); }
    bool IsOpen() const override { return m_port->IsOpen(); }
    int Handle() const override { return m_port->Handle(); }
    int WaitHandle() const override { return m_port->WaitHandle(); }
    void SawWait(int revents) override { m_port->SawWait(revents); }
    // The port it yields bytes before, and those of them not yet read.
    std::unique_ptr<CPort> Release(std::vector<std::uint8_t>& unread) {
        // Moving the bytes and the port out leaves this wrapper without a port, so it must not be
        // used afterwards.
        unread = std::move(m_first);
        return std::move(m_port);
    }
    bool Read(CExByteArray& into) override {
        // The kept bytes go in ahead of the port's own in the same call, so the reader sees the
        // line's bytes in their order. They are given out once, and the result returned is that of
        // the real port.
        if (!m_first.empty()) {
            into.Add(m_first.data(), static_cast<int>(m_first.size()));
            m_first.clear();
            m_first.shrink_to_fit();
        }
        return m_port->Read(into);
    }
    bool Write(const std::uint8_t* data, std::size_t count) override {
        return m_port->Write(data, count);
    }
    int State(std::uint32_t& errors, std::uint32_t& queued) override {
        return m_port->State(errors, queued);
    }
    std::string Describe() const override { return m_port->Describe(); }
    std::string LastError() const override { return m_port->LastError(); }

private:
    std::unique_ptr<CPort> m_port;
    std::vector<std::uint8_t> m_first;
};

}  // namespace

// Looks the states up before taking the lock, so the channel's thread waits for no more than the
// swap. Numbers without a state are left out, and an empty result turns the lookup in Take off.
void ChannelSet::Frames::SetRtus(const std::vector<int>& numbers) {
    std::vector<std::pair<int, CRTUState*>> next;
    for (int number : numbers) {
        if (CRTUState* state = CRTUState::GetRTUState(number)) {
            next.emplace_back(number, state);
        }
    }
    std::scoped_lock lock(rtusMutex);
    // Flag and list change under one lock: a Take that sees the flag set then waits for the mutex
    // and finds the new list.
    anyRtus.store(!next.empty(), std::memory_order_release);
    rtus = std::move(next);
}

void ChannelSet::SetRtus(int number, const std::vector<int>& rtus) {
    for (const auto& entry : m_channels) {
        if (entry->channel->m_nChannel == number) {
            entry->frames.SetRtus(rtus);
        }
    }
}

ChannelSet::~ChannelSet() {
    Stop();
}

// The order of the steps matters: the port is wrapped before the channel gets it, the record and
// message sink are in place before Initialize, and the frame and pass hooks are set before the
// channel joins m_channels, where Start will find it. The pointer returned stays the set's own and
// is good until Remove or Stop.
CZELAcqThread* ChannelSet::Add(ChannelSetup setup, std::string& error) {
    std::unique_ptr<CZELAcqThread> channel = m_module.CreateChannel(setup.type);
    if (!channel) {
        error = "channel " + std::to_string(setup.record.m_nChannel) + ": " +
                (m_module.HasType(setup.type) ? "the module made no channel of type "
                                              : "the module has no channel type ") +
                setup.type + " (it has " + m_module.TypeList() + ")";
        return nullptr;
    }
    ChannelCounters* counters = setup.counters;
    if (counters != nullptr) {
        // Wrapped first, so that the counting sits next to the real port; HandOver takes the
        // wrappers off in the opposite order.
        setup.port = std::make_unique<CountingPort>(std::move(setup.port), *counters);
        host::Side(*channel).SetSwitchHook([counters](CZELCommand*) { counters->HandedBack(); });
        // The counters now point into the channel, so KeepRejects has to detach them before the
        // channel is destroyed.
        counters->AttachRejects(&host::Side(*channel).Rejects());
    }
    if (!setup.firstBytes.empty()) {
        // Outside the counting: the old channel counted these bytes when it read them.
        setup.port =
            std::make_unique<PrefixedPort>(std::move(setup.port), std::move(setup.firstBytes));
    }
    host::PutChannel(setup.record);
    channel->m_nChannel = setup.record.m_nChannel;
    channel->m_strChannel = setup.record.m_strName;
    host::Side(*channel).SetPort(std::move(setup.port));
    host::Side(*channel).SetReopenInterval(setup.reopenInterval);
    host::Side(*channel).SetPollInterval(setup.pollInterval);
    const int number = setup.record.m_nChannel;
    CommandKeeper* keeper = setup.commands;
    // The hooks capture this plain pointer because the owning one moves into the entry below; the
    // object itself does not move.
    CZELAcqThread* raw = channel.get();
    // A message goes to the counters first, then to the keeper, then to the output. The sink must
    // be set before Initialize for lines logged there to get through.
    host::Side(*channel).SetMessageSink(
        [this, number, counters, keeper, raw](int a, int b, int c, const std::string& text) {
            if (counters != nullptr) {
                counters->Message(a, b, c, text);
            }
            if (keeper != nullptr) {
                keeper->Message(*raw, a, b, c, text);
            }
            m_output.Message(number, a, b, c, text);
        });
    if (keeper != nullptr) {
        host::Side(*channel).SetBeforePassHook([keeper, raw] { keeper->BeforePass(*raw); });
    }
    channel->Initialize();
    const std::optional<RadioTimes> wake = TimingsOf(setup.type, setup.record.m_strParam);

    // Each entry has its own allocation, so the references to it that the hooks hold survive
    // m_channels growing.
    auto entry = std::make_unique<Running>();
    Frames& frames = entry->frames;
    frames.inlet = m_route.stage != nullptr ? m_route.stage->Open() : nullptr;
    frames.counters = counters;
    frames.SetRtus(setup.rtus);
    // The tap runs after Take, when the frame has already been counted and submitted.
    hostproto::SetFrameSink(host::Side(*channel), [&frames, tap = std::move(setup.frameTap)](
                                                      const hostproto::DecodedFrame& frame) {
        frames.Take(frame);
        if (tap) {
            tap(frame);
        }
    });
    host::Side(*channel).SetReceiveTrace(
        [&frames](std::span<const std::uint8_t> bytes) { frames.Received(bytes); });
    host::Side(*channel).SetPassHook(
        [this, raw, counters, keeper, wake, state = entry.get(), hook = std::move(setup.passHook)] {
            // Commands are settled first, so that the setup's own hook finds the queue without
            // those that are done.
            RetireCommands(*raw, counters, keeper, wake);
            if (counters != nullptr) {
                counters->ObserveRelay(raw->m_arrRelayOut);
            }
            if (hook) {
                hook(*raw);
            }
            // The frame bytes are settled before the flush, which hands the pass's frames to the
            // stage together.
            state->frames.PassEnded();
            if (state->frames.inlet) {
                state->frames.inlet->Flush();
            }
            const CPort* port = host::Side(*raw).GetPort();
            const bool up = port != nullptr && port->IsOpen();
            // The exchange returns the earlier state, so m_up moves by one per change: two passes
            // with the port open add 1 once.
            if (state->portUp.exchange(up, std::memory_order_relaxed) != up) {
                // Counted on a change only, so that the count costs nothing per pass.
                if (up) {
                    m_up.fetch_add(1, std::memory_order_relaxed);
                } else {
                    m_up.fetch_sub(1, std::memory_order_relaxed);
                }
            }
            // Stored last, so that a pass that hangs in one of the steps above does not look
            // finished to Stuck.
            state->lastPass.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                  std::memory_order_release);
        });
    entry->channel = std::move(channel);
    entry->counters = counters;
    entry->commands = keeper;
    m_channels.push_back(std::move(entry));
    return raw;
}

// Channels already started are skipped, so this can be called again after an Add to start just the
// new one. On a failure the channels started before it keep running.
bool ChannelSet::Start(std::string& error) {
    for (auto& entry : m_channels) {
        if (entry->started) {
            continue;
        }
        if (!entry->channel->CreateThread()) {
            error =
                "cannot start the thread of channel " + std::to_string(entry->channel->m_nChannel);
            return false;
        }
        entry->started = true;
        entry->startedAt = std::chrono::steady_clock::now();
    }
    return true;
}

// Asks all channels to stop before it joins the first, so that they wind down side by side and the
// wait is not the sum of their last passes.
void ChannelSet::Stop() {
    for (auto& entry : m_channels) {
        entry->channel->RequestStop();
    }
    for (auto& entry : m_channels) {
        entry->channel->Join();
        // After the join the channel's data has no other user on its own thread, and it must be
        // read here, before the clear below destroys it.
        KeepRejects(*entry->channel, entry->counters);
        DropWaitingRelay(*entry->channel, entry->counters);
        if (entry->commands != nullptr) {
            entry->commands->Removed(*entry->channel, "stop");
        }
        Forget(*entry);
    }
    m_channels.clear();
}

// Must run once per stopped channel, while it still exists: the counts are added to the set's
// account, and a second call would add them twice.
void ChannelSet::KeepRejects(CZELAcqThread& stopped, ChannelCounters* counters) {
    for (const auto& [protocol, counts] : host::Side(stopped).Rejects().All()) {
        m_stoppedRejects[protocol] += counts;
    }
    if (counters != nullptr) {
        counters->AttachRejects(nullptr);
    }
}

void ChannelSet::DropWaitingRelay(const CZELAcqThread& stopped, ChannelCounters* counters) {
    const std::size_t waiting = stopped.m_arrRelayOut.size();
    if (waiting == 0) {
        return;
    }
    if (counters != nullptr) {
        counters->RelayEnded(waiting);
    }
    m_output.Note("channel " + std::to_string(stopped.m_nChannel) + ": " + std::to_string(waiting) +
                      " relay frame(s) waiting for the port dropped",
                  Priority::Warning);
}

// Adds the account of stopped channels to the live ones. A protocol not found among the stopped
// starts from zero.
host::RejectCounts ChannelSet::Rejected(const std::string& protocol) const {
    auto stopped = m_stoppedRejects.find(protocol);
    host::RejectCounts total =
        stopped != m_stoppedRejects.end() ? stopped->second : host::RejectCounts{};
    for (const auto& entry : m_channels) {
        total += host::Side(*entry->channel).Rejects().Get(protocol);
    }
    return total;
}

std::size_t ChannelSet::Remove(int number, Handover* handover, std::string_view why) {
    const auto it = std::find_if(m_channels.begin(), m_channels.end(), [&](const auto& entry) {
        return entry->channel->m_nChannel == number;
    });
    if (it == m_channels.end()) {
        return 0;
    }
    // This reference is used down to the erase, which destroys the channel; nothing may touch it
    // after that.
    CZELAcqThread& channel = *(*it)->channel;
    channel.RequestStop();
    channel.Join();
    // Counted before the keeper is told, because CommandDesk::Removed empties the queue and the
    // number would come out as 0.
    std::size_t queued = 0;
    {
        std::scoped_lock lock(channel.m_csCommand);
        queued = channel.m_arrCommand.size();
    }
    KeepRejects(channel, (*it)->counters);
    DropWaitingRelay(channel, (*it)->counters);
    if ((*it)->commands != nullptr) {
        (*it)->commands->Removed(channel, why);
    }
    Forget(**it);
    // The port has to be taken out before the erase, or it would be closed with the channel.
    if (handover != nullptr) {
        HandOver(**it, *handover);
    }
    // The record's name is built from the channel's own fields, so this too comes before the
    // erase.
    host::RemoveChannel(CCommChannel::GetName(channel.m_nChannel, channel.m_strChannel, 0));
    m_channels.erase(it);
    return queued;
}

void ChannelSet::HandOver(Running& stopped, Handover& handover) {
    std::unique_ptr<CPort> port = host::Side(*stopped.channel).TakePort();
    std::vector<std::uint8_t> bytes;
    // The prefix is the outer wrapper when there is one, so it comes off first; otherwise the cast
    // gives null and bytes stays empty.
    if (auto* prefixed = dynamic_cast<PrefixedPort*>(port.get())) {
        port = prefixed->Release(bytes);  // it never read them: they come first still
    }
    if (auto* counting = dynamic_cast<CountingPort*>(port.get())) {
        port = counting->Release();  // the new channel counts for itself
    }
    const std::vector<std::uint8_t>& unread = stopped.frames.unread;
    // Prefix bytes not yet read are older than the port's, so the unread ones go behind them.
    bytes.insert(bytes.end(), unread.begin(), unread.end());
    handover.port = std::move(port);
    handover.bytes = std::move(bytes);
}

std::size_t ChannelSet::UpCount() const {
    return m_up.load(std::memory_order_relaxed);
}

// A joined channel makes no further pass to lower m_up itself. The exchange makes a second call
// harmless.
void ChannelSet::Forget(Running& stopped) {
    if (stopped.portUp.exchange(false, std::memory_order_relaxed)) {
        m_up.fetch_sub(1, std::memory_order_relaxed);
    }
}

void ChannelSet::Probe() {
    // An idle channel waits on its port and its next timed need: woken, it makes a pass.
    for (const auto& entry : m_channels) {
        host::Side(*entry->channel).Wake();
    }
}

// A channel counts as stuck if it was started at or before since and its last pass ended earlier:
// started at 90, last pass at 95, since 100 is stuck, a last pass at 100 is not. The first one
// found is returned.
std::optional<int> ChannelSet::Stuck(std::chrono::steady_clock::time_point since) const {
    using std::chrono::steady_clock;
    for (const auto& entry : m_channels) {
        // lastPass is 0 until the first pass ends, which reads as the clock's epoch, so a channel
        // that has not finished any pass is found too.
        const steady_clock::time_point last(
            steady_clock::duration(entry->lastPass.load(std::memory_order_acquire)));
        if (entry->started && entry->startedAt <= since && last < since) {
            return entry->channel->m_nChannel;
        }
    }
    return std::nullopt;
}

CZELAcqThread* ChannelSet::Find(int number) const {
    for (const auto& entry : m_channels) {
        if (entry->channel->m_nChannel == number) {
            return entry->channel.get();
        }
    }
    return nullptr;
}

ChannelCounters* ChannelSet::CountersOf(int number) const {
    for (const auto& entry : m_channels) {
        if (entry->channel->m_nChannel == number) {
            return entry->counters;
        }
    }
    return nullptr;
}

// The command is taken over in either case: when no channel has the number, it is destroyed on
// return.
bool ChannelSet::Queue(int number, std::unique_ptr<CZELCommand> command) {
    for (const auto& entry : m_channels) {
        if (entry->channel->m_nChannel == number) {
            host::Side(*entry->channel).QueueCommand(std::move(command));
            if (entry->counters != nullptr) {
                entry->counters->Queued();
            }
            return true;
        }
    }
    return false;
}

void ChannelSet::RetireCommands(CZELAcqThread& channel, ChannelCounters* counters,
                                CommandKeeper* keeper, const std::optional<RadioTimes>& wake) {
    // A written command stays at the head of the queue, blocking the ones behind it, until
    // the host takes it out. A failed one is tried again when due, a few times.
    std::scoped_lock lock(channel.m_csCommand);
    // The keeper runs with the queue locked and decides alone what leaves; without one,
    // RetireAlone applies the plain rule.
    if (keeper != nullptr) {
        keeper->AfterPass(channel, counters);
    } else {
        RetireAlone(channel, counters);
    }
    if (counters != nullptr) {
        // Observed after the retiring and under the same lock, so the counters see just what still
        // waits.
        counters->ObserveQueue(channel.m_arrCommand, wake, platform::CClock::Now());
    }
}

void ChannelSet::RetireAlone(CZELAcqThread& channel, ChannelCounters* counters) {
    std::erase_if(channel.m_arrCommand, [&](const std::unique_ptr<CZELCommand>& c) {
        if (c->m_nState == CZELCommand::kStateWritten) {
            return true;
        }
        // With a limit of 3, a command that failed once or twice stays for another try, and the
        // third failure takes it out.
        if (c->m_nState == CZELCommand::kStateFailed && c->m_nSendCount >= kMaxCommandAttempts) {
            if (counters != nullptr) {
                counters->Dropped();
            }
            m_output.Note("channel " + std::to_string(channel.m_nChannel) + ": command for RTU " +
                          std::to_string(c->m_nRTU) + " dropped after " +
                          std::to_string(c->m_nSendCount) + " failed writes");
            return true;
        }
        return false;
    });
}

}  // namespace vhfhost
