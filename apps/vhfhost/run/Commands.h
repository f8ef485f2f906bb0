#pragma once
// The one command path. Every source (stdin, the control socket, the broker) hands its
// command to the CommandDesk, which checks it against the configured RTUs and the same
// limits, queues it on its RTU's channel and follows it there: each outcome (queued,
// wake-up stream sent, written, write failed, handed back, expired, dropped) becomes a
// message line, a count per channel and RTU, a row in the journal (the store) and an
// event for whoever sent the command. Radio bytes never come here: only the sources
// above call Submit.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/vhfhost/format/CommandRecord.h"
#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/run/Channels.h"
#include "host/Records.h"

namespace vhfhost {

struct HostConfig;

class CommandDesk final : public CommandKeeper {
public:
    explicit CommandDesk(Output& output);
    CommandDesk(const CommandDesk&) = delete;
    CommandDesk& operator=(const CommandDesk&) = delete;

    // The RTUs and channels commands are checked against; the channels they are queued
    // on. Called by the thread that applies the configuration.
    void SetSite(const HostConfig& config, ChannelSet& channels);
    void SetJournal(CommandJournal* journal) { m_journal = journal; }

    // Checks and queues one command: Queued (the listener hears it and the rest), or
    // Refused with the reason, and nothing queued. Any thread but a channel's.
    CommandOutcome Submit(CommandRequest request, OutcomeListener listener = {});
    // Queues again a command kept from before a restart, unless it expired meanwhile.
    void Resume(const KeptCommand& command);

    // The channel a configured RTU's commands go out on.
    std::optional<int> ChannelOf(int rtu) const;
    // Commands per channel and RTU, refusals included, in channel and RTU order.
    std::vector<RtuCommandCounts> Counts() const;

    // CommandKeeper, on the channel's thread (Removed on the thread that removes it).
    void BeforePass(CZELAcqThread& channel) override;
    void AfterPass(CZELAcqThread& channel, ChannelCounters* counters) override;
    void Message(CZELAcqThread& channel, int a, int b, int c, const std::string& text) override;
    void Removed(CZELAcqThread& channel, std::string_view why) override;

private:
    // What the module's message lines told of the current pass.
    struct PassLog {
        bool wakeJustSent = false;  // a wake-up stream, nothing reported since
        bool describedAfterWake = false;
        std::vector<std::pair<int, bool>> writes;  // RTU, woken in the same visit
    };
    struct Live {
        int rtu = 0;
        int channel = 0;
        OutcomeListener listener;
    };

    struct Route {
        CZELAcqThread* thread = nullptr;
        ChannelCounters* counters = nullptr;
    };

    CommandOutcome Refuse(const CommandRequest& request, int channel, std::string reason);
    // The message line, the counts, the journal (unless told not to) and the sender.
    void Tell(const CommandOutcome& outcome, const std::string& source, bool journal = true);
    RtuCommandCounts& CountsOf(int channel, int rtu);
    std::unique_ptr<CZELCommand> Make(const KeptCommand& command,
                                      const std::string& protocol) const;
    static void Queue(const Route& route, std::unique_ptr<CZELCommand> command);
    // With m_mutex held.
    void Remember(const std::string& id);
    // The id the desk makes: unique in this run and across restarts.
    std::string MakeId();

    Output& m_output;
    CommandJournal* m_journal = nullptr;

    // Held from a command's checks to its queueing, and while a channel goes away. Taken
    // before a channel's m_csCommand, which is taken before m_mutex.
    std::mutex m_queueMutex;
    mutable std::mutex m_mutex;  // everything below
    struct Rtu {
        int channel = 0;
        std::string protocol;
        int retryMinutes = 5;
    };
    std::map<int, Rtu> m_rtus;
    std::map<int, Route> m_routes;                    // the running channels
    std::map<std::string, Live, std::less<>> m_live;  // queued, not yet final
    // Ids seen in this run, for duplicates when there is no journal; the oldest are
    // forgotten past kRememberedIds.
    std::set<std::string, std::less<>> m_seen;
    std::vector<std::string> m_seenOrder;
    std::size_t m_seenNext = 0;
    std::map<std::pair<int, int>, RtuCommandCounts> m_counts;
    // A channel has an entry from its first message line of a pass to that pass's end.
    std::map<const CZELAcqThread*, PassLog> m_passes;
    // m_passes.size(), read without the lock: a pass that logged nothing, as most do,
    // sees zero and leaves the lock alone.
    std::atomic<std::size_t> m_logged{0};
    std::uint64_t m_nextId = 0;
    std::string m_idPrefix;

    static constexpr std::size_t kRememberedIds = 4096;
};

// A command as the pass sees it, with what the desk follows it by.
class DeskCommand final : public CZELCommand {
public:
    std::string id;
    std::string source;
    CTime expires;
    std::int32_t seenSends = 0;  // m_nSendCount when the desk last looked
    CTime wakeSeen;              // the RTU's wake-up stream last told for this command
};

}  // namespace vhfhost
