/*
 * Turns typed input into commands for the running host. LineBuffer collects input in whatever
 * pieces it arrives and gives back complete lines, and ParseConsoleLine splits one line into words
 * and fills a ConsoleCommand. Both work on text alone and carry out nothing themselves.
 */
#include "apps/vhfhost/Console.h"

#include <algorithm>
#include <charconv>

namespace vhfhost {
namespace {

// The carriage return is included because LineBuffer cuts at '\n' only; Trim then removes the '\r'
// that CRLF input leaves at the end.
constexpr std::string_view kSpace = " \t\r\n";

std::string_view Trim(std::string_view s) {
    const std::size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The first word of `s`, and `s` advanced past it and the blanks after it.
std::string_view Word(std::string_view& s) {
    // With no blank in `s` the search gives npos, the largest size_t, so min picks the whole
    // length.
    const std::size_t end = std::min(s.find_first_of(kSpace), s.size());
    const std::string_view word = s.substr(0, end);
    s.remove_prefix(end);
    const std::size_t next = s.find_first_not_of(kSpace);
    s.remove_prefix(next == std::string_view::npos ? s.size() : next);
    return word;
}

// The value 0 to 15 of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

bool ParseConsoleLine(std::string_view line, ConsoleCommand& command, std::string& error) {
    // Clears what an earlier line left. `kind` is set last for a send, so after a failure it is
    // still Nothing, even if `rtu` or some bytes were already filled in.
    command = ConsoleCommand{};
    std::string_view rest = Trim(line);
    const std::string_view verb = Word(rest);
    if (verb.empty()) {
        return true;
    }
    if (verb == "quit" || verb == "exit") {
        command.kind = ConsoleCommand::Kind::Quit;
        return true;
    }
    if (verb == "help") {
        command.kind = ConsoleCommand::Kind::Help;
        return true;
    }
    if (verb != "send") {
        error = "unknown command \"" + std::string(verb) + "\"; " + std::string(kConsoleHelp);
        return false;
    }
    const std::string_view rtu = Word(rest);
    const auto [end, ec] = std::from_chars(rtu.data(), rtu.data() + rtu.size(), command.rtu);
    // from_chars stops at the first character that does not fit, so `end` must reach the end of
    // the word: "12x" is refused, as are "-1" and a number too large for int.
    if (rtu.empty() || ec != std::errc() || end != rtu.data() + rtu.size() || command.rtu < 0) {
        error = "send: \"" + std::string(rtu) + "\" is not an RTU number (send RTU HEX [TEXT])";
        return false;
    }
    const std::string_view hex = Word(rest);
    if (hex.empty() || hex.size() % 2 != 0) {
        error = "send: expected the command bytes as an even number of hex digits";
        return false;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]);
        const int lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            error = "send: \"" + std::string(hex) + "\" is not hex";
            return false;
        }
        // "0a1B" gives the bytes 0x0A and 0x1B; for the second, 1 * 16 + 11 = 27.
        command.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    // What follows the hex word is kept whole, inner blanks included, and may be empty.
    command.text = std::string(rest);
    command.kind = ConsoleCommand::Kind::Send;
    return true;
}

// Call it repeatedly after an Append until it returns false, since one piece of input may complete
// several lines. An empty line returns true with empty text.
bool LineBuffer::Next(std::string& line) {
    const std::size_t end = m_pending.find('\n');
    if (end == std::string::npos) {
        return false;
    }
    line = m_pending.substr(0, end);
    m_pending.erase(0, end + 1);
    return true;
}

std::string LineBuffer::Rest() {
    std::string rest;
    // The swap also empties the buffer, so a second call returns nothing.
    rest.swap(m_pending);
    return rest;
}

}  // namespace vhfhost
