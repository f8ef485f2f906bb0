#pragma once
// A command as every part of the program sees it: what a sender asks for, the outcome
// events that follow it, and the form the store keeps it in.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vhfhost {

enum class CommandEvent { Queued, Wakeup, Written, Failed, HandedBack, Expired, Dropped, Refused };
const char* CommandEventName(CommandEvent event);
// Written, expired, dropped and refused end a command: nothing follows them.
bool IsFinal(CommandEvent event);

// Bytes of one command at most (what one stdin line holds in hex), and commands
// waiting for one RTU at most.
inline constexpr std::size_t kMaxCommandBytes = 32 * 1024;
inline constexpr std::size_t kMaxWaitingPerRtu = 16;
// Longest id a sender may give.
inline constexpr std::size_t kMaxCommandId = 128;
// Longest description text.
inline constexpr std::size_t kMaxCommandText = 1024;

struct CommandRequest {
    std::string id;  // the sender's; empty: the desk makes one
    int rtu = 0;
    std::vector<std::uint8_t> bytes;
    std::string text;                    // UTF-8
    std::optional<std::time_t> due;      // clock seconds; none: now
    std::optional<std::time_t> expires;  // none: one retry interval past the due time
    std::string source;                  // "stdin", "socket", "mqtt": for the message lines
};

struct CommandOutcome {
    std::string id;
    int rtu = 0;
    int channel = 0;  // 0 when refused before a channel was known
    CommandEvent event = CommandEvent::Refused;
    std::string detail;  // why it was refused or dropped, the attempt that failed
    std::time_t at = 0;  // clock seconds
};

// Hears the events of one command from its Queued on, on whichever thread they happen (a
// channel's, mostly). It must not call back into the desk or queue on a channel.
using OutcomeListener = std::function<void(const CommandOutcome&)>;

// A command as the journal keeps it, to be queued again after a restart.
struct KeptCommand {
    std::string id;
    int rtu = 0;
    int channel = 0;
    std::vector<std::uint8_t> bytes;
    std::string text;  // UTF-8
    std::time_t due = 0;
    std::time_t expires = 0;
    std::string source;
};

// Where commands and their events are kept (the store). Called with no lock of the desk
// held, from the thread of the event.
class CommandJournal {
public:
    virtual ~CommandJournal() = default;
    // Whether a command with this id was ever queued (also before a restart).
    virtual bool Known(const std::string& id) = 0;
    // A command accepted; false when it could not be kept (then it is refused).
    virtual bool Keep(const KeptCommand& command) = 0;
    virtual void Event(const CommandOutcome& outcome) = 0;
};

// Counts of one RTU's commands on one channel.
struct RtuCommandCounts {
    int channel = 0;
    int rtu = 0;
    std::uint64_t queued = 0, wakeups = 0, written = 0, failed = 0, handedBack = 0;
    std::uint64_t expired = 0, dropped = 0, refused = 0;
};

// Hex digits to bytes: false for an odd count or a character that is not hex.
bool ParseHexBytes(std::string_view hex, std::vector<std::uint8_t>& bytes);

}  // namespace vhfhost
