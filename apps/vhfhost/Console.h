#pragma once
// Lines typed on standard input while `run` is running.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vhfhost {

struct ConsoleCommand {
    enum class Kind { Nothing, Send, Quit, Help };
    Kind kind = Kind::Nothing;
    // Send: queue a command of type 0 for `rtu` with these bytes and this text.
    int rtu = 0;
    std::vector<std::uint8_t> bytes;
    std::string text;  // as typed (UTF-8)
};

// "send RTU HEX [TEXT]", "quit", "help" or an empty line. False, with `error`, for
// anything else.
bool ParseConsoleLine(std::string_view line, ConsoleCommand& command, std::string& error);

inline constexpr std::string_view kConsoleHelp =
    "commands: send RTU HEX [TEXT] (queue command bytes for an RTU), quit";

// Cuts a stream of input into lines.
class LineBuffer {
public:
    void Append(std::string_view bytes) { m_pending.append(bytes); }
    // The next complete line without its end, or false when none is complete.
    bool Next(std::string& line);
    // What is left once the input has ended.
    std::string Rest();

private:
    std::string m_pending;
};

}  // namespace vhfhost
