/*
 * Takes commands for RTUs, checks them, queues them on the right channel and tells their senders
 * what becomes of them. Submit and Resume enter a command in m_live and hand it to the channel;
 * BeforePass, Message and AfterPass then follow it on the channel's thread and report through
 * Tell, which writes the note, the counts, the journal and the listener's call. m_queueMutex keeps
 * routes and queueing together, while m_mutex guards the maps and counts; where both are needed,
 * m_queueMutex is taken first. Removed withdraws a channel's route and whatever it still had
 * queued.
 */
#include "apps/vhfhost/run/Commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "apps/vhfhost/config/Config.h"
#include "apps/vhfhost/format/Encoding.h"
#include "host/HostSide.h"
#include "platform/Clock.h"

namespace vhfhost {
namespace {

// Message compares whole lines with this text, so it must stay equal to what the channel logs, or
// wake-ups before a write go untold.
constexpr std::string_view kWakeupText = "send wakeup stream";

// An id as a sender may give it: printable ASCII without blanks, so that it can be
// echoed in message lines, JSON and topics as it is.
bool GoodId(std::string_view id) {
    return !id.empty() && id.size() <= kMaxCommandId &&
           std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

// Ids made here begin with the start second and the process id, such as "h1000-42-1", so that two
// runs do not give out the same one and clash in the journal.
CommandDesk::CommandDesk(Output& output) : m_output(output) {
    const auto real = std::chrono::system_clock::now().time_since_epoch();
    m_idPrefix = "h" +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(real).count()) +
                 "-" + std::to_string(::getpid()) + "-";
}

// Builds both maps before locking and swaps them in together, so that Submit sees the old site or
// the new one and no mixture. A channel that is not running gets no route, and commands for it are
// refused.
void CommandDesk::SetSite(const HostConfig& config, ChannelSet& channels) {
    std::map<int, Route> routes;
    for (const ChannelConfig& c : config.channels) {
        if (CZELAcqThread* thread = channels.Find(c.number)) {
            routes[c.number] = Route{thread, channels.CountersOf(c.number)};
        }
    }
    std::map<int, Rtu> rtus;
    for (const RtuConfig& r : config.rtus) {
        const ChannelConfig* channel = config.FindChannel(r.channel);
        // An RTU naming an unknown channel is still entered, with 5 retry minutes; it is refused
        // later for want of a route.
        rtus[r.number] = Rtu{r.channel, r.protocol, channel != nullptr ? channel->retryMinutes : 5};
    }
    std::scoped_lock queue(m_queueMutex);
    std::scoped_lock lock(m_mutex);
    m_routes = std::move(routes);
    m_rtus = std::move(rtus);
}

std::string CommandDesk::MakeId() {
    std::scoped_lock lock(m_mutex);
    return m_idPrefix + std::to_string(++m_nextId);
}

// Counts and notes a refusal and returns it. It takes m_mutex itself, so callers come without it.
// Neither the journal nor the listener hears of it: the returned outcome is the sender's answer.
CommandOutcome CommandDesk::Refuse(const CommandRequest& request, int channel, std::string reason) {
    CommandOutcome outcome;
    outcome.id = request.id;
    outcome.rtu = request.rtu;
    outcome.channel = channel;
    outcome.event = CommandEvent::Refused;
    outcome.detail = std::move(reason);
    outcome.at = platform::CClock::Now();
    {
        std::scoped_lock lock(m_mutex);
        ++CountsOf(channel, request.rtu).refused;
    }
    m_output.Note(request.source + ": send: " + outcome.detail, Priority::Warning);
    return outcome;
}

// Checks that need no shared state come first, then those on the site and the known ids, then the
// journal; only a command that passes them all is queued. The returned outcome is either Queued or
// Refused.
CommandOutcome CommandDesk::Submit(CommandRequest request, OutcomeListener listener) {
    if (!request.id.empty() && !GoodId(request.id)) {
        // The bad id goes into the outcome, so it is cut to length and its control characters are
        // escaped first.
        request.id = EscapeControls(request.id.substr(0, kMaxCommandId));
        return Refuse(request, 0,
                      "the id must be 1 to " + std::to_string(kMaxCommandId) +
                          " printable characters without blanks");
    }
    if (request.id.empty()) {
        request.id = MakeId();
    }
    if (request.bytes.empty() || request.bytes.size() > kMaxCommandBytes) {
        return Refuse(request, 0,
                      "a command has 1 to " + std::to_string(kMaxCommandBytes) + " bytes, not " +
                          std::to_string(request.bytes.size()));
    }
    if (request.text.size() > kMaxCommandText) {
        return Refuse(request, 0,
                      "the text is longer than " + std::to_string(kMaxCommandText) + " bytes");
    }
    const std::time_t now = platform::CClock::Now();
    // Held across the checks and the queueing, so that a command is either queued whole
    // or not at all, and no channel goes away in between.
    std::unique_lock queue(m_queueMutex);
    Rtu rtu;
    Route route;
    std::string refusal;
    int channel = 0;
    {
        std::scoped_lock lock(m_mutex);
        const auto found = m_rtus.find(request.rtu);
        // An unknown RTU gives the end of m_routes here, so found is not dereferenced without an
        // entry; the RTU is then named as the cause, ahead of the channel.
        const auto running =
            found != m_rtus.end() ? m_routes.find(found->second.channel) : m_routes.end();
        if (found == m_rtus.end()) {
            refusal = "RTU " + std::to_string(request.rtu) + " is not configured ([[rtu]])";
        } else if (channel = found->second.channel; running == m_routes.end()) {
            refusal = "channel " + std::to_string(channel) + " is not running";
        } else if (m_live.count(request.id) != 0 || m_seen.count(request.id) != 0) {
            refusal = "a command with id " + request.id + " was queued before";
        } else if (static_cast<std::size_t>(
                       std::count_if(m_live.begin(), m_live.end(), [&](const auto& live) {
                           return live.second.rtu == request.rtu;
                       })) >= kMaxWaitingPerRtu) {
            refusal = std::to_string(kMaxWaitingPerRtu) + " commands already wait for RTU " +
                      std::to_string(request.rtu);
        } else {
            rtu = found->second;
            route = running->second;
        }
    }
    if (!refusal.empty()) {
        // The refusal needs no hold on the queue, so other senders can go on while the note is
        // written.
        queue.unlock();
        return Refuse(request, channel, std::move(refusal));
    }
    KeptCommand kept;
    kept.id = request.id;
    kept.rtu = request.rtu;
    kept.channel = rtu.channel;
    kept.bytes = std::move(request.bytes);
    kept.text = std::move(request.text);
    kept.due = request.due.value_or(now);
    // Without a given expiry the command lives for the channel's retry minutes after it is due:
    // due at 1000 with 5 minutes gives 1300.
    kept.expires = request.expires.value_or(kept.due + std::time_t{60} * rtu.retryMinutes);
    // Copied and not moved, because the refusals below still read the request's source.
    kept.source = request.source;
    // An expiry equal to now still passes, in line with BeforePass, which removes a command only
    // once now is past it.
    if (kept.expires < now) {
        queue.unlock();
        return Refuse(request, rtu.channel, "it expired before it came");
    }
    if (kept.expires < kept.due) {
        queue.unlock();
        return Refuse(request, rtu.channel, "it expires before it is due");
    }
    // The journal may know ids that m_seen has forgotten. Keep comes before the queueing, so that
    // no command is sent that the store failed to take.
    if (m_journal != nullptr) {
        if (m_journal->Known(kept.id)) {
            queue.unlock();
            return Refuse(request, rtu.channel,
                          "a command with id " + kept.id + " was queued before");
        }
        if (!m_journal->Keep(kept)) {
            queue.unlock();
            return Refuse(request, rtu.channel, "the store could not keep it");
        }
    }
    CommandOutcome queued{kept.id, kept.rtu, kept.channel, CommandEvent::Queued, {}, now};
    {
        std::scoped_lock lock(m_mutex);
        // Entered before Tell, which looks the listener up here, and before the queueing, after
        // which the channel's thread may report an outcome at once.
        m_live[kept.id] = Live{kept.rtu, kept.channel, std::move(listener)};
        Remember(kept.id);
    }
    // Told before the command reaches the channel, so that Queued comes ahead of any Written or
    // Failed. The listener is called here with m_queueMutex still held.
    Tell(queued, kept.source);
    Queue(route, Make(kept, rtu.protocol));
    return queued;
}

// Queues a kept command again without keeping it a second time. It has no listener any more, so
// its outcomes go to the notes, the counts and the journal.
void CommandDesk::Resume(const KeptCommand& command) {
    const std::time_t now = platform::CClock::Now();
    std::unique_lock queue(m_queueMutex);
    // Dropped is the starting assumption; the branches below change it to Expired or Queued.
    CommandOutcome outcome{command.id, command.rtu, command.channel, CommandEvent::Dropped,
                           {},         now};
    Rtu rtu;
    Route route;
    {
        std::scoped_lock lock(m_mutex);
        const auto found = m_rtus.find(command.rtu);
        const auto running =
            found != m_rtus.end() ? m_routes.find(found->second.channel) : m_routes.end();
        if (command.expires < now) {
            outcome.event = CommandEvent::Expired;
        } else if (running == m_routes.end()) {
            outcome.detail = "its RTU or channel is no longer configured";
        } else {
            rtu = found->second;
            route = running->second;
            outcome.event = CommandEvent::Queued;
            // The RTU may have moved to another channel since the command was kept, so the present
            // configuration decides.
            outcome.channel = rtu.channel;
            outcome.detail = "again after a restart";
            m_live[command.id] = Live{command.rtu, rtu.channel, {}};
            Remember(command.id);
        }
    }
    Tell(outcome, command.source);
    if (outcome.event == CommandEvent::Queued) {
        Queue(route, Make(command, rtu.protocol));
    }
}

// Called with m_mutex held. Once kRememberedIds ids are held, m_seenNext points at the oldest,
// which leaves m_seen as the new id takes its place; the index then moves on and wraps to 0 after
// the last slot.
void CommandDesk::Remember(const std::string& id) {
    if (m_seenOrder.size() < kRememberedIds) {
        m_seenOrder.push_back(id);
    } else {
        m_seen.erase(m_seenOrder[m_seenNext]);
        m_seenOrder[m_seenNext] = id;
        m_seenNext = (m_seenNext + 1) % kRememberedIds;
    }
    m_seen.insert(id);
}

std::unique_ptr<CZELCommand> CommandDesk::Make(const KeptCommand& command,
                                               const std::string& protocol) const {
    auto made = std::make_unique<DeskCommand>();
    made->id = command.id;
    made->source = command.source;
    made->expires = CTime(command.expires);
    made->m_nType = 0;
    made->m_nRTU = command.rtu;
    made->m_strProtocolName = protocol;
    made->m_tmDue = CTime(command.due);
    // Text that does not convert is passed on as it came, so the command is still queued.
    if (!Utf8ToGbk(command.text, made->m_strText)) {
        made->m_strText = command.text;
    }
    made->m_arrBytes.Add(command.bytes.data(), static_cast<int>(command.bytes.size()));
    return made;
}

void CommandDesk::Queue(const Route& route, std::unique_ptr<CZELCommand> command) {
    host::Side(*route.thread).QueueCommand(std::move(command));
    if (route.counters != nullptr) {
        route.counters->Queued();
    }
}

// Needs m_mutex held. The first use of a pair creates its row, so the channel and RTU are written
// in each time.
RtuCommandCounts& CommandDesk::CountsOf(int channel, int rtu) {
    RtuCommandCounts& counts = m_counts[{channel, rtu}];
    counts.channel = channel;
    counts.rtu = rtu;
    return counts;
}

std::optional<int> CommandDesk::ChannelOf(int rtu) const {
    std::scoped_lock lock(m_mutex);
    const auto found = m_rtus.find(rtu);
    return found != m_rtus.end() ? std::optional<int>(found->second.channel) : std::nullopt;
}

std::vector<RtuCommandCounts> CommandDesk::Counts() const {
    std::scoped_lock lock(m_mutex);
    std::vector<RtuCommandCounts> rows;
    rows.reserve(m_counts.size());
    for (const auto& [key, counts] : m_counts) {
        rows.push_back(counts);
    }
    return rows;
}

// Reports one event everywhere it is due: note, counts, journal, listener. Must be called without
// m_mutex, which it takes itself.
void CommandDesk::Tell(const CommandOutcome& outcome, const std::string& source, bool journal) {
    std::string line = source + ": command " + outcome.id + " for RTU " +
                       std::to_string(outcome.rtu) + " on channel " +
                       std::to_string(outcome.channel) + ": " + CommandEventName(outcome.event);
    if (!outcome.detail.empty()) {
        line += " (" + outcome.detail + ")";
    }
    const bool bad = outcome.event == CommandEvent::Failed ||
                     outcome.event == CommandEvent::Expired ||
                     outcome.event == CommandEvent::Dropped;
    m_output.Note(line, bad ? Priority::Warning : Priority::Info);
    OutcomeListener listener;
    {
        std::scoped_lock lock(m_mutex);
        RtuCommandCounts& counts = CountsOf(outcome.channel, outcome.rtu);
        switch (outcome.event) {
            case CommandEvent::Queued:
                ++counts.queued;
                break;
            case CommandEvent::Wakeup:
                ++counts.wakeups;
                break;
            case CommandEvent::Written:
                ++counts.written;
                break;
            case CommandEvent::Failed:
                ++counts.failed;
                break;
            case CommandEvent::HandedBack:
                ++counts.handedBack;
                break;
            case CommandEvent::Expired:
                ++counts.expired;
                break;
            case CommandEvent::Dropped:
                ++counts.dropped;
                break;
            case CommandEvent::Refused:
                ++counts.refused;
                break;
        }
        const auto live = m_live.find(outcome.id);
        if (live != m_live.end()) {
            // The listener is copied because a final event erases its entry, and it is called
            // below after the lock is released, so that it can ask the desk for counts.
            listener = live->second.listener;
            if (IsFinal(outcome.event)) {
                // From here on the command no longer counts towards kMaxWaitingPerRtu.
                m_live.erase(live);
            }
        }
    }
    if (journal && m_journal != nullptr) {
        // Comes before the listener, so that the store has been told by the time the sender hears.
        m_journal->Event(outcome);
    }
    if (listener) {
        listener(outcome);
    }
}

void CommandDesk::BeforePass(CZELAcqThread& channel) {
    // A command past its expiry leaves before the pass could send it late.
    std::vector<std::pair<CommandOutcome, std::string>> told;
    {
        std::scoped_lock lock(channel.m_csCommand);
        if (channel.m_arrCommand.empty()) {
            return;
        }
        const CTime now = CTime::GetCurrentTime();
        std::erase_if(channel.m_arrCommand, [&](const std::unique_ptr<CZELCommand>& c) {
            const auto* desk = dynamic_cast<const DeskCommand*>(c.get());
            // A written command stays for AfterPass to report as Written, even if it is past its
            // expiry. An expiry of 100 holds through 100 and ends at 101.
            if (desk == nullptr || c->m_nState == CZELCommand::kStateWritten ||
                now <= desk->expires) {
                return false;
            }
            told.push_back({{desk->id,
                             c->m_nRTU,
                             channel.m_nChannel,
                             CommandEvent::Expired,
                             {},
                             now.GetTime()},
                            desk->source});
            return true;
        });
    }
    for (auto& [outcome, source] : told) {
        Tell(outcome, source);
    }
}

// Gathers from the channel's lines which RTUs were written to in this pass and whether a wake-up
// came just before. A wake-up line, a description and a write with b = 7 leave the entry {7,
// true}; a second description and write without a wake-up line leave {7, false}.
void CommandDesk::Message(CZELAcqThread& channel, int a, int b, int c, const std::string& text) {
    if (c != 2 || (a != 1 && a != 2)) {
        return;
    }
    std::scoped_lock lock(m_mutex);
    PassLog& log = m_passes[&channel];
    // Mirrors the size of m_passes, so that AfterPass can skip the lock when nothing was logged.
    m_logged.store(m_passes.size(), std::memory_order_release);
    if (a == 1 && b == 0) {
        if (text == kWakeupText) {
            log.wakeJustSent = true;
        } else {
            // The description of a command written in the visit that woke its RTU comes
            // right after the wake-up stream's line.
            log.describedAfterWake = log.wakeJustSent;
            log.wakeJustSent = false;
        }
    } else if (a == 2) {
        log.writes.emplace_back(b, log.describedAfterWake);
        log.describedAfterWake = false;
    }
}

// Compares each queued command with what was seen of it at the last pass and reports the
// difference. The caller holds m_csCommand, so the queue can be changed here without locking it.
void CommandDesk::AfterPass(CZELAcqThread& channel, ChannelCounters* counters) {
    // The channel's own thread logs its message lines before the pass ends, so an entry
    // for this channel always shows in m_logged here; zero means no channel has one.
    PassLog log;
    if (m_logged.load(std::memory_order_acquire) != 0) {
        std::scoped_lock lock(m_mutex);
        auto found = m_passes.find(&channel);
        if (found != m_passes.end()) {
            // Taken out whole, so that the next pass starts with an empty log.
            log = std::move(found->second);
            m_passes.erase(found);
            m_logged.store(m_passes.size(), std::memory_order_release);
        }
    }
    if (channel.m_arrCommand.empty()) {
        return;
    }
    const CTime now = CTime::GetCurrentTime();
    std::vector<std::pair<CommandOutcome, std::string>> told;
    const auto tell = [&](const DeskCommand& c, CommandEvent event, std::string detail = {}) {
        told.push_back(
            {{c.id, c.m_nRTU, channel.m_nChannel, event, std::move(detail), now.GetTime()},
             c.source});
    };
    std::erase_if(channel.m_arrCommand, [&](const std::unique_ptr<CZELCommand>& command) {
        auto* c = dynamic_cast<DeskCommand*>(command.get());
        if (c == nullptr) {
            return command->m_nState == CZELCommand::kStateWritten;  // not the desk's
        }
        CRTUState* state = CRTUState::GetRTUState(c->m_nRTU);
        // A changed send count means that this pass tried to write the command.
        if (c->m_nSendCount != c->seenSends) {
            c->seenSends = c->m_nSendCount;
            // The first write logged for the RTU is taken and then erased, so two commands for one
            // RTU are matched to their writes in order.
            const auto write = std::find_if(log.writes.begin(), log.writes.end(),
                                            [&](const auto& w) { return w.first == c->m_nRTU; });
            if (write != log.writes.end()) {
                if (write->second) {
                    tell(*c, CommandEvent::Wakeup);
                }
                log.writes.erase(write);
            }
            if (state != nullptr) {
                // Remembers the contact this attempt belonged to, so that the check further down
                // does not report it as a new wake-up.
                c->wakeSeen = state->m_tmLastComm;
            }
            if (c->m_nState == CZELCommand::kStateWritten) {
                tell(*c, CommandEvent::Written);
                return true;
            }
            tell(*c, CommandEvent::Failed,
                 "attempt " + std::to_string(c->m_nSendCount) + " of " +
                     std::to_string(kMaxCommandAttempts));
            // A failed write gives two events, Failed and HandedBack, and the last allowed one
            // gives Dropped as a third.
            tell(*c, CommandEvent::HandedBack, "next try at " + c->m_tmDue.Format());
            if (c->m_nSendCount >= kMaxCommandAttempts) {
                if (counters != nullptr) {
                    counters->Dropped();
                }
                tell(*c, CommandEvent::Dropped,
                     "after " + std::to_string(c->m_nSendCount) + " failed writes");
                return true;
            }
            return false;
        }
        // For a command not tried in this pass: its RTU is awake and was heard again, at or after
        // the due time. Due at 100, last seen 90 and heard at 120 reports one Wakeup; 120 is then
        // remembered, so the next pass stays silent.
        if (state != nullptr && state->m_bWakeup && state->m_tmLastComm != c->wakeSeen &&
            c->m_tmDue <= state->m_tmLastComm) {
            c->wakeSeen = state->m_tmLastComm;
            tell(*c, CommandEvent::Wakeup);
        }
        // Time has passed since BeforePass looked, so a command that ran out during the pass
        // leaves now and not a pass later.
        if (now > c->expires) {
            tell(*c, CommandEvent::Expired);
            return true;
        }
        return false;
    });
    // The entries of told hold copies, as the commands they speak of may be gone by now.
    for (auto& [outcome, source] : told) {
        Tell(outcome, source);
    }
}

// Runs after the channel's thread was joined. Takes the route away, empties the queue and tells
// the desk's commands as Dropped.
void CommandDesk::Removed(CZELAcqThread& channel, std::string_view why) {
    // Commands still waiting at a stop stay kept, to be queued again at the next start.
    const bool keep = why == "stop";
    std::vector<std::pair<CommandOutcome, std::string>> told;
    {
        // Shuts Submit out: a command is either queued before this and dropped below, or finds no
        // route and is refused.
        std::scoped_lock queue(m_queueMutex);
        {
            std::scoped_lock lock(m_mutex);
            m_routes.erase(channel.m_nChannel);
            // The log is keyed by the channel's address, which a later channel could be given
            // again.
            m_passes.erase(&channel);
            m_logged.store(m_passes.size(), std::memory_order_release);
        }
        std::scoped_lock commands(channel.m_csCommand);
        const std::time_t now = platform::CClock::Now();
        for (const auto& command : channel.m_arrCommand) {
            if (const auto* c = dynamic_cast<const DeskCommand*>(command.get())) {
                told.push_back({{c->id, c->m_nRTU, channel.m_nChannel, CommandEvent::Dropped,
                                 std::string(why), now},
                                c->source});
            }
        }
        // Clears commands that are not the desk's as well; those go without an outcome.
        channel.m_arrCommand.clear();
    }
    for (auto& [outcome, source] : told) {
        Tell(outcome, source, !keep);
    }
}

}  // namespace vhfhost
