#pragma once
// Lines typed on standard input while `run` is running.

#include <cstdint>
#include <deque>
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

// Longest stdin line taken, without its end.
inline constexpr std::size_t kMaxConsoleLine = 64 * 1024;

// Cuts a stream of input into lines of at most kMaxConsoleLine bytes, in time linear in
// the input. A longer line is refused once, as soon as it passes the bound, and the rest
// of it is dropped up to its end: nothing of it is kept.
class LineBuffer {
public:
    // Take every line out (Next until None) after each Append: complete lines wait here.
    void Append(std::string_view bytes);
    enum class Next { None, Line, TooLong };
    // The next complete line without its end; TooLong for a refused line.
    Next Take(std::string& line);
    // What is left once the input has ended.
    std::string Rest();
    // Bytes of memory the buffer holds for lines not yet taken (the bound's measure).
    std::size_t Held() const;

private:
    struct CompleteLine {
        std::string line;
        bool tooLong = false;
    };
    std::deque<CompleteLine> m_complete;
    std::string m_partial;
    bool m_dropping = false;  // inside a refused line
};

}  // namespace vhfhost
