/*
 * Turns standard input into commands: LineBuffer cuts the byte stream into lines, and
 * ParseConsoleLine reads one line into a ConsoleCommand or gives an error text. Append queues
 * finished lines and refusals in input order, Take hands them out, and Rest gives the unterminated
 * end. The parser keeps no state between lines and queues no command itself.
 */
#include "apps/vhfhost/run/Console.h"

#include <algorithm>
#include <charconv>

#include "apps/vhfhost/format/CommandRecord.h"
#include "apps/vhfhost/format/Encoding.h"

namespace vhfhost {
namespace {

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
    // With no blank left, min cuts npos down to the whole rest. For "send 7 0A" the word is "send"
    // and "7 0A" stays in s.
    const std::size_t end = std::min(s.find_first_of(kSpace), s.size());
    const std::string_view word = s.substr(0, end);
    s.remove_prefix(end);
    const std::size_t next = s.find_first_not_of(kSpace);
    s.remove_prefix(next == std::string_view::npos ? s.size() : next);
    return word;
}

// A word of the line as an error message quotes it: escaped, and cut short.
std::string Shown(std::string_view word) {
    // Cut before escaping, so no escape sequence is split; the quoted text can therefore come out
    // longer than this.
    constexpr std::size_t kShown = 40;
    return EscapeControls(word.substr(0, kShown)) + (word.size() > kShown ? "..." : "");
}

}  // namespace

bool ParseConsoleLine(std::string_view line, ConsoleCommand& command, std::string& error) {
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
        error = "unknown command \"" + Shown(verb) + "\"; " + std::string(kConsoleHelp);
        return false;
    }
    const std::string_view rtu = Word(rest);
    const auto [end, ec] = std::from_chars(rtu.data(), rtu.data() + rtu.size(), command.rtu);
    // from_chars stops at the first character that does not fit: "7x" gives 7 with end short of
    // the word's end and is refused. A number too big for int shows in ec.
    if (rtu.empty() || ec != std::errc() || end != rtu.data() + rtu.size() || command.rtu < 0) {
        error = "send: \"" + Shown(rtu) + "\" is not an RTU number (send RTU HEX [TEXT])";
        return false;
    }
    const std::string_view hex = Word(rest);
    if (hex.empty() || hex.size() % 2 != 0) {
        error = "send: expected the command bytes as an even number of hex digits";
        return false;
    }
    if (!ParseHexBytes(hex, command.bytes)) {
        error = "send: \"" + Shown(hex) + "\" is not hex";
        return false;
    }
    command.text = std::string(rest);
    // Set last, so a refused line leaves the kind at Nothing.
    command.kind = ConsoleCommand::Kind::Send;
    return true;
}

void LineBuffer::Append(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        // With 65530 bytes held, a piece of 6 still fits; a piece of 7 refuses the line without
        // waiting for its end.
        if (!m_dropping && m_partial.size() + piece.size() > kMaxConsoleLine) {
            m_complete.push_back({{}, true});
            m_partial.clear();
            m_partial.shrink_to_fit();
            m_dropping = true;
        }
        if (!m_dropping) {
            m_partial.append(piece);
        }
        if (end != std::string_view::npos) {
            if (!m_dropping) {
                m_complete.push_back({std::move(m_partial), false});
            }
            // A moved-from string has no promised content, so it is cleared before the next line.
            m_partial.clear();
            m_dropping = false;
        }
    }
}

LineBuffer::Next LineBuffer::Take(std::string& line) {
    if (m_complete.empty()) {
        return Next::None;
    }
    CompleteLine entry = std::move(m_complete.front());
    m_complete.pop_front();
    line = std::move(entry.line);
    return entry.tooLong ? Next::TooLong : Next::Line;
}

std::string LineBuffer::Rest() {
    std::string rest;
    // A refused line has already queued its TooLong entry, so its tail is not handed out as a
    // line.
    if (!m_dropping) {
        rest.swap(m_partial);
    }
    m_partial.clear();
    m_dropping = false;
    return rest;
}

std::size_t LineBuffer::Held() const {
    std::size_t held = m_partial.capacity();
    for (const CompleteLine& entry : m_complete) {
        held += entry.line.capacity();
    }
    return held;
}

}  // namespace vhfhost
