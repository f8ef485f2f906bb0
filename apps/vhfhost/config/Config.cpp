/*
 * Turns the text of a TOML configuration into a HostConfig, or into a list of errors and warnings
 * that each name the file and, where known, the line. The load functions read the file whole and
 * pass its text to the parse functions; a syntax error ends there with one message, while a
 * well-formed document goes to a Reader. The Reader walks a fixed table of sections, and its
 * methods fill one HostConfig and share one problem list. Order matters: the channel section comes
 * first because later sections look up the channels it recorded. One error anywhere means no
 * configuration is returned, but reading continues so that one pass reports as much as it can.
 */
#include "apps/vhfhost/config/Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <span>

#include "apps/vhfhost/config/Endpoints.h"
#include "apps/vhfhost/config/ParamCheck.h"
#include "apps/vhfhost/format/Zone.h"
#include "host/PortFactory.h"
#include "host/Records.h"
#include "host/SerialPort.h"
#include "wire/Hex.h"

namespace vhfhost {
namespace {

// Gives the words that follow "got" in the type errors, article included. The cases above the
// default cover the other TOML value types, so what reaches the default is a date, a time or both
// together.
const char* TypeName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a number";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::table:
            return "a table";
        default:
            return "a date or time";
    }
}

// A count with a unit suffix from `units` ("30d", "512M"); a bare integer counts in the
// unit of the empty suffix. Nothing for text that is not one, or that overflows.
std::optional<std::int64_t> Amount(
    const toml::node& node,
    std::initializer_list<std::pair<std::string_view, std::int64_t>> units) {
    // value_exact does no conversion, so a float such as 30.0 is not taken as 30. A bare integer
    // skips the suffix table and is returned as it stands, which is why the unit of the empty
    // suffix has to be the base unit with scale 1.
    if (const auto whole = node.value_exact<std::int64_t>()) {
        return *whole >= 0 ? std::optional(*whole) : std::nullopt;
    }
    const auto text = node.value_exact<std::string>();
    if (!text) {
        return std::nullopt;
    }
    std::int64_t count = 0;
    const char* end = text->data() + text->size();
    // from_chars stops at the first character that is no digit and leaves the rest as the suffix:
    // "30d" gives 30 and "d". It skips no leading space and takes no plus sign, but it does take a
    // minus sign, hence the test for a negative count. When rest still equals the start there was
    // no number at all.
    const auto [rest, ec] = std::from_chars(text->data(), end, count);
    if (ec != std::errc() || rest == text->data() || count < 0) {
        return std::nullopt;
    }
    const std::string_view suffix(rest, static_cast<std::size_t>(end - rest));
    // The suffix has to match a table entry completely, case included. "1.5d" reads as 1 with the
    // suffix ".5d", which matches nothing, so fractions are refused instead of being cut down.
    for (const auto& [name, scale] : units) {
        if (suffix == name) {
            // Dividing the limit tests for overflow without causing it, since a signed overflow in
            // count * scale would be undefined behaviour. The scales have to be positive for this
            // to work.
            if (count > INT64_MAX / scale) {
                return std::nullopt;
            }
            return count * scale;
        }
    }
    return std::nullopt;
}

// Why a broker topic prefix cannot be used: a wildcard publishes nothing, a '$' topic is
// the broker's own, and a NUL would cut the topic short.
std::string PrefixProblem(std::string_view prefix) {
    // An empty result means that the prefix is usable; otherwise the text is written to follow the
    // quoted prefix in the caller's message, so it begins with a verb.
    if (prefix.find_first_of("#+") != std::string_view::npos) {
        return "has a wildcard ('#' or '+'), which no message can be published under";
    }
    if (prefix.starts_with('$')) {
        return "starts with '$', which brokers keep for their own topics";
    }
    // The character overload of find is used because a NUL inside a C string literal would end the
    // search text. TOML can put one into a string with an escape, so the value may hold it.
    if (prefix.find('\0') != std::string_view::npos) {
        return "has a NUL character";
    }
    return "";
}

// A password file that others may read is taken, but said (as ssh says of a key).
std::string PasswordFileProblem(const std::string& path) {
    struct stat st {};
    // An empty path, which is what an unset key gives, makes stat fail and so yields no problem. A
    // file that is missing or cannot be examined is passed over here in the same way; this
    // function speaks only of permissions.
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        return "";
    }
    char mode[8];
    // The mask drops the file-type bits and keeps the permission bits with setuid, setgid and
    // sticky: a regular file with st_mode 0100644 prints as "0644". Four octal digits and the
    // terminator fit in the eight bytes.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " is open to others (mode " + mode + "); keep it to its owner (chmod 600)";
}

// The parser's descriptions quote the character at fault and keys may hold any character,
// so control characters are written as escapes to keep the message on one line.
std::string OneLine(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Plain char may be signed, and a byte such as 0xC3 would then be negative and count as
        // below 0x20. The cast keeps bytes from 0x80 up out of the escape branch, so UTF-8 text
        // passes through unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            wire::AppendHexByte(out, u);
        } else {
            out += c;
        }
    }
    return out;
}

// The parser cannot tell what an unquoted word or path is (it may take it for a boolean
// or a number gone wrong); most often it is text that lacks its quotes.
std::string UnquotedHint(std::string_view text, const toml::parse_error& e) {
    std::size_t start = 0;
    for (auto line = e.source().begin.line; line > 1 && start != std::string_view::npos; --line) {
        start = text.find('\n', start);
        start = start == std::string_view::npos ? start : start + 1;
    }
    if (start == std::string_view::npos) {
        return {};
    }
    const std::string_view line = text.substr(start, text.find('\n', start) - start);
    const std::size_t equals = line.find('=');
    // Without an equals sign, npos + 1 wraps to 0 and the search just starts at the front of the
    // line. The result is then discarded by the next test, so the order of the two steps does no
    // harm.
    const std::size_t value = line.find_first_not_of(" \t", equals + 1);
    if (equals == std::string_view::npos || value == std::string_view::npos) {
        return {};
    }
    const std::string_view word = line.substr(value);
    const auto c = static_cast<unsigned char>(word.front());
    // Only the beginning is compared here, so "trueish" also counts as a literal at this point.
    // The length test below sorts such words out.
    const bool literal = word.starts_with("true") || word.starts_with("false") ||
                         word.starts_with("inf") || word.starts_with("nan");
    // No hint where the value already looks like a number, a quoted string, an array, an inline
    // table or a signed number. A true, false, inf or nan is exempt when it ends within five
    // characters: "true # on" has its first separator at 4, so no hint. "trueish" is seven long
    // and has no separator, and npos is greater than 5, so it gets the hint, as does /dev/ttyUSB0.
    if (std::isdigit(c) != 0 ||
        std::string_view("\"'[{+-").find(word.front()) != std::string_view::npos ||
        (literal && (word.size() <= 5 || word.find_first_of(" \t#") <= 5))) {
        return {};
    }
    return " (text goes in double quotes: key = \"...\")";
}

// The protocol that builds commands and takes no received frames.
constexpr std::string_view kCommandOnlyProtocol = "RAW";

// The whole file, which must be a regular file of at most kMaxConfigBytes. Opened without
// waiting, so that a FIFO or a device refuses at once instead of blocking or streaming.
bool ReadConfigFile(const std::string& path, std::string& text, std::string& error) {
    // With O_NONBLOCK, opening a FIFO for reading returns at once even when it has no writer.
    // O_NOCTTY keeps a terminal named by mistake from becoming the controlling terminal, and
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": cannot read the file (" + std::strerror(errno) + ")";
        return false;
    }
    struct stat st {};
    // The type is checked on the open descriptor and not on the path, so the file examined is the
    // same one that is read below, even if the path is replaced in between. From here on failures
    // set ok instead of returning, so that the one close at the end is always reached.
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        error = path + ": cannot read the file (" + std::strerror(errno) + ")";
    } else if (S_ISDIR(st.st_mode)) {
        error = path + ": is a directory, not a configuration file";
        ok = false;
    } else if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file (a configuration is read from a plain file)";
        ok = false;
    }
    // The size is checked while reading too: the file may grow after fstat.
    const std::string tooLarge = path + ": larger than " + std::to_string(kMaxConfigBytes >> 20) +
                                 " MiB, not a configuration file";
    if (ok && static_cast<std::uintmax_t>(st.st_size) > kMaxConfigBytes) {
        error = tooLarge;
        ok = false;
    }
    while (ok) {
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal before it delivered anything is no failure and is simply
        // repeated. This test has to come before the general one for n < 0.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = path + ": cannot read the file (" + std::strerror(errno) + ")";
            ok = false;
        } else if (n == 0) {
            // A read of zero bytes is the end of the file and the only way out of the loop with ok
            // still true. An empty file therefore succeeds with an empty text.
            break;
        } else if (text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
            // The chunk is measured before it is appended, so text never grows beyond the limit. A
            // file of exactly kMaxConfigBytes is still accepted.
            error = tooLarge;
            ok = false;
        } else {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

// Reads one file and records every problem it finds; a table with an error is left out
// of the configuration, and the reading goes on so that all errors are seen at once.
class Reader {
public:
    // The path, the protocol check and the problem list are kept as references, so all three have
    // to outlive the Reader. It is meant for one Read: the channel numbers, the devices and the
    // count of unshown errors are never reset.
    Reader(const std::string& path, const ProtocolCheck& isProtocol, ConfigProblems& problems)
        : m_path(path), m_isProtocol(isProtocol), m_problems(problems) {}

    // Runs the section readers in table order on one HostConfig. Their return values are not
    // looked at; whether the file is valid is decided at the end from the problem list alone, so a
    // reader that rejects something must have recorded it through Fail.
    std::optional<HostConfig> Read(const toml::table& root) {
        HostConfig config;
        std::vector<std::string_view> names;
        for (const Section& section : Sections()) {
            names.push_back(section.name);
        }
        // The allowed top-level keys come from the same table that drives the reading, so a
        // section added there is accepted and read without a second list to maintain. Unknown keys
        // are reported but do not stop the known sections from being read.
        CheckKeys(root, "", names);
        for (const Section& section : Sections()) {
            if (const toml::node* node = root.get(section.name)) {
                (this->*section.read)(*node, config);
            } else if (section.required) {
                Fail(toml::source_region{}, "no [[" + std::string(section.name) + "]] table");
            } else if (section.name == "channel") {
                // A fresh installation's file: the service starts and waits for a reload.
                Warn(toml::source_region{},
                     "no [[channel]] table; no channel runs until one is "
                     "added and the file is reloaded");
            }
        }
        // The count of errors beyond the cap is complete only once every section has been read, so
        // the closing line is added here and not earlier.
        Finish();
        if (!m_problems.errors.empty()) {
            return std::nullopt;
        }
        // The warnings are copied into the configuration for callers that receive only that. After
        // an error they are found only in the problem list.
        config.warnings = m_problems.warnings;
        return config;
    }

private:
    // The sections of a file in the order they are read (a later one may refer to an
    // earlier one): its key, its reader, and whether a file must have it.
    struct Section {
        std::string_view name;
        bool (Reader::*read)(const toml::node&, HostConfig&);
        bool required;
    };
    static std::span<const Section> Sections() {
        // The order is a dependency. The rtu and relay readers check their channel numbers against
        // what the channel reader stored, so moving either one ahead of it would make them reject
        // valid numbers.
        static constexpr Section kSections[] = {
            {"channel", &Reader::ReadChannels, false}, {"rtu", &Reader::ReadRtus, false},
            {"http", &Reader::ReadHttp, false},        {"store", &Reader::ReadStore, false},
            {"mqtt", &Reader::ReadMqtt, false},        {"control", &Reader::ReadControl, false},
            {"relay", &Reader::ReadRelays, false},     {"point", &Reader::ReadPoints, false},
        };
        return kSections;
    }

    std::string At(const toml::source_region& where, const std::string& what) const {
        std::string line = m_path;
        if (where.begin.line > 0) {
            line += ":" + std::to_string(where.begin.line);
        }
        return OneLine(line + ": " + what);
    }

    // Always returns false, so that a caller can record the error and give its own result in one
    // expression. Beyond the cap the error is only counted, yet it still returns false; the table
    // concerned is rejected all the same.
    bool Fail(const toml::source_region& where, const std::string& what) {
        if (m_problems.errors.size() < kMaxConfigErrors) {
            m_problems.errors.push_back(At(where, what));
        } else {
            ++m_notShown;
        }
        return false;
    }

    // Returns nothing, since a warning never rejects a table. Warnings beyond the cap are dropped
    // and, unlike errors, not counted.
    void Warn(const toml::source_region& where, const std::string& what) {
        if (m_problems.warnings.size() < kMaxConfigErrors) {
            m_problems.warnings.push_back(At(where, what));
        }
    }

    // Adds one line past the cap: three errors more than kMaxConfigErrors leave that many messages
    // plus "3 more error(s) not shown". It pushes directly, because Fail would only raise the
    // counter again.
    void Finish() {
        if (m_notShown > 0) {
            m_problems.errors.push_back(m_path + ": " + std::to_string(m_notShown) +
                                        " more error(s) not shown");
        }
    }

    // Reports each unknown key at its own line, with the known ones listed, and not just the
    // first. A misspelt optional key would otherwise leave its default in force without a word.
    // For the top level `where` is empty and the key is shown without a leading dot.
    bool CheckKeys(const toml::table& table, const std::string& where,
                   const std::vector<std::string_view>& allowed) {
        bool ok = true;
        for (auto&& [key, node] : table) {
            if (std::find(allowed.begin(), allowed.end(), key.str()) != allowed.end()) {
                continue;
            }
            std::string list;
            for (std::string_view a : allowed) {
                list += (list.empty() ? "" : ", ") + std::string(a);
            }
            std::string message = where;
            message.append(where.empty() ? "" : ".")
                .append(key.str())
                .append(": unknown key (known: ")
                .append(list)
                .append(")");
            ok = Fail(node.source(), message);
        }
        return ok;
    }

    // An integer key in [low, high]; `required` keys must be there.
    bool Int(const toml::table& table, const std::string& where, const char* key, int& out,
             bool required, long long low, long long high) {
        // A missing optional key counts as success and leaves `out` untouched, so whatever the
        // caller put there beforehand is the default. A missing required key is reported at the
        // position of its table, having none of its own.
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            return !required || Fail(table.source(), where + "." + key + ": missing");
        }
        // The exact form refuses conversions: both 9600.0 and "9600" are errors for an integer
        // key.
        const auto value = node->value_exact<std::int64_t>();
        if (!value) {
            return Fail(node->source(),
                        where + "." + key + ": expected an integer, got " + TypeName(*node));
        }
        // The bounds are inclusive and compared in 64 bits before the value is narrowed. The cast
        // below relies on it: the limits passed have to lie within the range of int, as those of
        // the present callers do.
        if (*value < low || *value > high) {
            return Fail(node->source(), where + "." + key + ": " + std::to_string(*value) +
                                            " is out of range (" + std::to_string(low) + " to " +
                                            std::to_string(high) + ")");
        }
        out = static_cast<int>(*value);
        return true;
    }

    bool String(const toml::table& table, const std::string& where, const char* key,
                std::string& out, bool required) {
        // Follows the rules of Int for missing keys: optional and absent is success with `out`
        // unchanged. A true result therefore does not prove that the key exists, and a caller that
        // needs its position has to look it up or ask for it as required.
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            return !required || Fail(table.source(), where + "." + key + ": missing");
        }
        const auto value = node->value_exact<std::string>();
        if (!value) {
            return Fail(node->source(),
                        where + "." + key + ": expected a string, got " + TypeName(*node));
        }
        // An empty string is accepted here; callers for which it makes no sense test for it
        // themselves.
        out = *value;
        return true;
    }

    // A protocol list: a list text ("BIN TEXT") or an array of names. Every name must be
    // a known protocol.
    bool ProtocolList(const toml::table& table, const std::string& where, const char* key,
                      std::string& out) {
        // An absent key keeps the list the caller set beforehand, such as "BIN TEXT" for a
        // channel's receive list.
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            return true;
        }
        const std::string at = where + "." + key;
        if (const toml::array* array = node->as_array()) {
            // The array form is brought into the form of the list text, so [\"BIN\", \"TEXT\"]
            // becomes "BIN TEXT" and both forms go through the same splitting and checking below.
            // An element that is no string ends the reading at once.
            std::string joined;
            for (const toml::node& element : *array) {
                const auto name = element.value_exact<std::string>();
                if (!name) {
                    return Fail(element.source(),
                                at + ": expected protocol names, got " + TypeName(element));
                }
                joined += (joined.empty() ? "" : " ") + *name;
            }
            out = joined;
        } else if (const auto text = node->value_exact<std::string>()) {
            out = *text;
        } else {
            return Fail(node->source(),
                        at + ": expected a list text or an array of names, got " + TypeName(*node));
        }
        std::vector<std::string> names;
        GetAggArray(out, names);
        bool ok = true;
        for (const std::string& name : names) {
            // Known is called before `ok` is looked at, so each unknown name gets its own error.
            // Swapping the operands would stop the reports after the first one.
            ok = Known(node->source(), at, name) && ok;
        }
        return ok;
    }

    // An empty check function accepts every name, which lets a caller read a configuration without
    // having the protocol registry at hand.
    bool Known(const toml::source_region& where, const std::string& at, const std::string& name) {
        if (!m_isProtocol || m_isProtocol(name)) {
            return true;
        }
        return Fail(where, at + ": unknown protocol \"" + name + "\" (known: BIN, TEXT, RAW)");
    }

    // A receive list that cannot give a frame is allowed (a channel may only send), but
    // is most likely a mistake.
    void CheckReceiveList(const toml::table& table, const std::string& where,
                          const std::string& list) {
        // Only a list written in the file is judged, since the warning needs the position of the
        // key; the default is passed over. "RAW" alone draws a warning, while "RAW BIN" does not,
        // because one name that decodes is enough.
        const toml::node* node = table.get("protocols");
        if (node == nullptr) {
            return;
        }
        std::vector<std::string> names;
        GetAggArray(list, names);
        const bool decodes = std::any_of(names.begin(), names.end(), [](const std::string& n) {
            return n != kCommandOnlyProtocol;
        });
        if (names.empty()) {
            Warn(node->source(), where + ".protocols: empty; the channel can never decode a frame");
        } else if (!decodes) {
            Warn(node->source(), where + ".protocols: " + std::string(kCommandOnlyProtocol) +
                                     " takes no received frames; the channel can never decode "
                                     "a frame");
        }
    }

    // Problems in the parameter text are warnings, one for each, so an odd parameter never keeps a
    // channel out of the configuration. The text passed is the value already read; the table
    // serves to find the position.
    void CheckParam(const toml::table& table, const std::string& where, const std::string& text) {
        if (const toml::node* node = table.get("param")) {
            const std::string at = where + ".param: ";
            for (const std::string& problem : CheckParamText(text)) {
                Warn(node->source(), at + problem);
            }
        }
    }

    // A channel type is a name in the module's registry; which names it has is known only
    // once the module is loaded.
    bool CheckType(const toml::table& table, const std::string& where, const std::string& type) {
        constexpr std::size_t kLongest = 64;
        // The letters are compared as ASCII ranges and not with isalnum, so the result does not
        // depend on the locale.
        const bool word = !type.empty() && type.size() <= kLongest &&
                          std::all_of(type.begin(), type.end(), [](char c) {
                              return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                     (c >= '0' && c <= '9') || c == '_' || c == '-';
                          });
        if (word) {
            return true;
        }
        // The position is taken from the "type" key without a null test. That relies on the
        // default type passing the test above, so that only a value written in the file can get
        // here.
        return Fail(table.get("type")->source(),
                    where + ".type: expected a channel type name (up to " +
                        std::to_string(kLongest) + " letters, digits, _ or -)");
    }

    // The port text and the baud rate, without opening anything.
    // A word out of a fixed list; `values` and `names` side by side.
    template <class T>
    bool Word(const toml::table& table, const std::string& where, const char* key, T& out,
              std::initializer_list<std::pair<const char*, T>> choices) {
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            return true;
        }
        // The list of choices is built before the value is examined because both errors below
        // quote it. The comparison is exact, so "Even" is not "even".
        std::string list;
        for (const auto& [name, value] : choices) {
            list += (list.empty() ? "" : ", ") + std::string(name);
        }
        const auto text = node->value_exact<std::string>();
        if (!text) {
            return Fail(node->source(), where + "." + key + ": expected one of " + list + ", got " +
                                            TypeName(*node));
        }
        for (const auto& [name, value] : choices) {
            if (*text == name) {
                out = value;
                return true;
            }
        }
        return Fail(node->source(),
                    where + "." + key + ": \"" + *text + "\" is not one of " + list);
    }

    // The serial line's keys: framing and flow control.
    bool ReadSerial(const toml::table& t, const std::string& where, ChannelConfig& c) {
        using P = SerialSettings::Parity;
        using F = SerialSettings::Flow;
        // Each reader is called before `ok` is combined, so all four settings are checked even
        // after one has failed. Keys that are absent keep the defaults of ChannelConfig.
        bool ok = Int(t, where, "data_bits", c.dataBits, false, 5, 8);
        ok = Int(t, where, "stop_bits", c.stopBits, false, 1, 2) && ok;
        ok = Word(t, where, "parity", c.parity,
                  {{"none", P::None}, {"even", P::Even}, {"odd", P::Odd}}) &&
             ok;
        ok = Word(t, where, "flow", c.flow,
                  {{"none", F::None}, {"rtscts", F::RtsCts}, {"xonxoff", F::XonXoff}}) &&
             ok;
        return ok;
    }

    // The port text and the line settings, without opening or making anything.
    bool CheckPort(const toml::table& table, const std::string& where, const ChannelConfig& c) {
        // Decides which rules apply: on a TCP port the line settings are not used, so an unusual
        // baud rate is no error there and only draws the warning below.
        const bool tcp = IsTcpPortText(c.port);
        const toml::node* baud = table.get("baud");
        // The key has to exist when this method is called. ReadChannels sees to that by calling it
        // only after the required "port" was read.
        const toml::source_region at = table.get("port")->source();
        bool ok = true;
        if (!tcp && baud != nullptr && !CSerialPort::IsSupportedBaud(c.baud)) {
            ok = Fail(baud->source(), where + ".baud: " + std::to_string(c.baud) +
                                          " is not a standard baud rate (50 to 4000000)");
        }
        // The port text is checked with a standard rate put in place of an unsupported one. The
        // rate has been dealt with above, and a bad one should not hide what is wrong with the
        // port text itself. Only the local copy changes, not the channel.
        SerialSettings serial = c.Serial();
        if (!CSerialPort::IsSupportedBaud(serial.baud)) {
            serial.baud = 9600;
        }
        std::string why;
        if (!CheckPortText(c.port, serial, why)) {
            return Fail(at, where + ".port: " + why);
        }
        if (tcp) {
            // One warning for each key that has no effect, at that key's own line. The channel is
            // still accepted.
            for (const char* key : {"baud", "data_bits", "parity", "stop_bits", "flow"}) {
                if (const toml::node* n = table.get(key)) {
                    Warn(n->source(), where + "." + key +
                                          ": ignored on a TCP port (the serial server sets "
                                          "the line)");
                }
            }
            return ok;
        }
        // These names are terminals or a multiplexer and not a line to a device; they are refused
        // by exact name, after the port text itself has passed.
        if (c.port == "/dev/ptmx" || c.port == "/dev/tty" || c.port == "/dev/console") {
            return Fail(at, where + ".port: " + c.port +
                                " is not a serial line (name the device of the line itself)");
        }
        if (!c.port.starts_with('/')) {
            Warn(at, where + ".port: \"" + c.port +
                         "\" is a relative path, taken from the working folder (did you mean "
                         "/dev/" +
                         c.port + "?)");
        }
        return ok;
    }

    // Two channels on one serial device would fight over its lock: the second never runs.
    bool CheckDeviceOnce(const toml::table& t, const std::string& where, const ChannelConfig& c) {
        if (IsTcpPortText(c.port)) {
            return true;
        }
        std::string key = "path:" + c.port;
        // Comparing device and inode numbers catches one device under two names, such as
        // /dev/ttyUSB0 and a symbolic link to it, because stat follows links. If the path cannot
        // be examined, for instance because the adapter is unplugged, the text itself is the key.
        // The prefixes keep the two kinds of key apart.
        struct stat st {};
        if (::stat(c.port.c_str(), &st) == 0) {
            key = "dev:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        }
        // emplace leaves an existing entry alone, so the map keeps the first channel that named
        // the device and the error can point to it.
        const auto [it, fresh] = m_devices.emplace(key, c.number);
        if (fresh) {
            return true;
        }
        return Fail(t.get("port")->source(), where + ".port: " + c.port +
                                                 " is already the port of channel " +
                                                 std::to_string(it->second));
    }

    // Each table is read in full, whatever fails in it, and is added to the configuration only if
    // nothing did. An explicitly empty list is an error here, while a file without the key only
    // gets a warning in Read.
    bool ReadChannels(const toml::node& node, HostConfig& config) {
        const toml::array* array = node.as_array();
        if (array == nullptr || array->empty() || !array->is_array_of_tables()) {
            return Fail(node.source(), "channel: expected [[channel]] tables");
        }
        bool all = true;
        for (std::size_t i = 0; i < array->size(); ++i) {
            // The test above made sure that each element is a table, so as_table cannot be null
            // here. The same holds for the other readers of table lists.
            const toml::table& t = *array->get(i)->as_table();
            const std::string where = "channel[" + std::to_string(i) + "]";
            ChannelConfig c;
            c.line = static_cast<int>(t.source().begin.line);
            // Set before the key is read, so that it stands as the default when "protocols" is
            // absent.
            c.protocols = "BIN TEXT";
            bool ok = CheckKeys(
                t, where,
                {"number", "type", "name", "port", "baud", "data_bits", "parity", "stop_bits",
                 "flow", "protocols", "relay_protocols", "retry_minutes", "param", "timezone"});
            // The outcomes for number, port, baud, protocols, retry_minutes and param are kept
            // apart from `ok`, because later checks depend on that one key and not on whether the
            // table is good as a whole.
            const bool numbered = Int(t, where, "number", c.number, true, 0, INT_MAX);
            ok = numbered && ok;
            if (String(t, where, "type", c.type, false)) {
                ok = CheckType(t, where, c.type) && ok;
            } else {
                ok = false;
            }
            ok = String(t, where, "name", c.name, false) && ok;
            const bool ported = String(t, where, "port", c.port, true);
            const bool bauded = Int(t, where, "baud", c.baud, false, 1, INT_MAX);
            // ReadSerial stands first in the chain so that it runs whatever the other results are.
            ok = ReadSerial(t, where, c) && ported && bauded && ok;
            const bool listed = ProtocolList(t, where, "protocols", c.protocols);
            ok = listed && ok;
            ok = ProtocolList(t, where, "relay_protocols", c.relayProtocols) && ok;
            const bool retry = Int(t, where, "retry_minutes", c.retryMinutes, false, 0, INT_MAX);
            ok = retry && ok;
            const bool param = String(t, where, "param", c.param, false);
            ok = param && ok;
            ok = ZoneKey(t, where, c.timezone) && ok;
            // An empty port gets its own message and skips the port checks, which would have
            // nothing to work on.
            if (ported && c.port.empty()) {
                ok = Fail(t.get("port")->source(), where + ".port: empty");
            } else if (ported && bauded && CheckPort(t, where, c)) {
                // The device is recorded under the channel's number, so the check is left out when
                // there is no number to name in a later message.
                ok = (!numbered || CheckDeviceOnce(t, where, c)) && ok;
            } else {
                ok = false;
            }
            // The number is recorded even if the table has other errors. RTUs that refer to this
            // channel then do not get an additional error saying that it does not exist.
            if (numbered && !m_channels.insert(c.number).second) {
                ok = Fail(t.get("number")->source(), where + ".number: channel " +
                                                         std::to_string(c.number) +
                                                         " is configured twice");
            }
            if (listed) {
                CheckReceiveList(t, where, c.protocols);
            }
            // The parameter text is the channel type's own; only VHF's is known here.
            if (param && c.type == kDefaultChannelType) {
                CheckParam(t, where, c.param);
            }
            // Warns only about a 0 written in the file; the key is looked up again because an
            // absent one leaves the default.
            if (retry && c.retryMinutes == 0 && t.get("retry_minutes") != nullptr) {
                // The module takes 0 as it stands: a failed command goes again on every pass.
                Warn(t.get("retry_minutes")->source(),
                     where + ".retry_minutes: 0 retries a failed command on every pass");
            }
            // The default name is made from the number: channel 3 without a name becomes "VHF3".
            if (c.name.empty()) {
                c.name = "VHF" + std::to_string(c.number);
            }
            if (ok) {
                config.channels.push_back(std::move(c));
            }
            all = ok && all;
        }
        return all;
    }

    // Runs after the channels, since both the default channel and the check of a named one depend
    // on them. As with channels, a table with an error is left out and the next ones are still
    // read.
    bool ReadRtus(const toml::node& node, HostConfig& config) {
        const toml::array* array = node.as_array();
        if (array == nullptr || !array->is_array_of_tables()) {
            return Fail(node.source(), "rtu: expected [[rtu]] tables");
        }
        // Local, unlike the set of channel numbers, because RTU numbers are compared only with
        // each other. A number is entered even when its table has other errors, so a repeat is
        // still noticed.
        std::set<int> numbers;
        bool all = true;
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::table& t = *array->get(i)->as_table();
            const std::string where = "rtu[" + std::to_string(i) + "]";
            RtuConfig r;
            r.protocol = "RAW";
            // An RTU without a "channel" key goes to the first channel that was read without
            // error, in file order. If there is none, the 0 is only a placeholder, and the check
            // below works from the two lists and not from this number.
            r.channel = config.channels.empty() ? 0 : config.channels.front().number;
            bool ok = CheckKeys(t, where, {"number", "name", "protocol", "channel", "timezone"});
            const bool numbered = Int(t, where, "number", r.number, true, 0, INT_MAX);
            ok = numbered && ok;
            ok = String(t, where, "name", r.name, false) && ok;
            ok = ZoneKey(t, where, r.timezone) && ok;
            if (String(t, where, "protocol", r.protocol, false)) {
                // Only a protocol written in the file is checked; the preset "RAW" has no position
                // to report and is taken as it is.
                if (const toml::node* p = t.get("protocol")) {
                    ok = Known(p->source(), where + ".protocol", r.protocol) && ok;
                }
            } else {
                ok = false;
            }
            const toml::node* channel = t.get("channel");
            if (Int(t, where, "channel", r.channel, false, 0, INT_MAX)) {
                // Channel tables that failed to read have said so already: an RTU left to
                // the default channel adds no second error. A file with no channel table
                // at all leaves its RTUs nowhere to send.
                const bool unnamed = channel == nullptr && config.channels.empty();
                // config.channels holds the good channels and m_channels the numbers of the bad
                // ones too. With one faulty channel 5 and an RTU that names none, m_channels is
                // not empty and nothing is added. If the RTU names channel 5, it is found there as
                // well. If it names 6, that is an error of its own.
                if (unnamed && m_channels.empty()) {
                    ok = Fail(t.source(), where +
                                              ".channel: no channel to send on (the file "
                                              "has no [[channel]] table)");
                } else if (!unnamed && m_channels.count(r.channel) == 0) {
                    ok = Fail(channel ? channel->source() : t.source(),
                              where + ".channel: no channel " + std::to_string(r.channel));
                }
            } else {
                ok = false;
            }
            if (numbered && !numbers.insert(r.number).second) {
                ok = Fail(
                    t.get("number")->source(),
                    where + ".number: RTU " + std::to_string(r.number) + " is configured twice");
            }
            if (ok) {
                config.rtus.push_back(std::move(r));
            }
            all = ok && all;
        }
        return all;
    }

    // `timezone`: a zone the system's time-zone database has.
    bool ZoneKey(const toml::table& table, const std::string& where, std::string& out) {
        if (!String(table, where, "timezone", out, false)) {
            return false;
        }
        // An empty zone is accepted and is also what an absent key leaves, so the database is
        // asked only about a name that was written. The lookup happens here so that a misspelt
        // zone shows up when the file is read and not later during a run.
        if (!out.empty() && FindZone(out) == nullptr) {
            return Fail(table.get("timezone")->source(),
                        where + ".timezone: \"" + out +
                            "\" is not a time zone of the system's database (an IANA name "
                            "such as Asia/Shanghai or UTC)");
        }
        return true;
    }

    // Reads the tables one by one and then has CheckPoints look at the accepted ones as a list.
    // What that finds are warnings, so the points concerned stay in the configuration.
    bool ReadPoints(const toml::node& node, HostConfig& config) {
        const toml::array* array = node.as_array();
        if (array == nullptr || !array->is_array_of_tables()) {
            return Fail(node.source(), "point: expected [[point]] tables");
        }
        bool all = true;
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::table& t = *array->get(i)->as_table();
            const std::string where = "point[" + std::to_string(i) + "]";
            PointConfig p;
            p.line = static_cast<int>(t.source().begin.line);
            PointRule& r = p.rule;
            bool ok = CheckKeys(t, where,
                                {"kind", "item", "item_kind", "occurrence", "station", "name",
                                 "unit", "scale", "offset"});
            ok = String(t, where, "kind", r.kind, true) && ok;
            ok = String(t, where, "item", r.item, true) && ok;
            ok = String(t, where, "name", r.name, true) && ok;
            ok = String(t, where, "unit", r.unit, false) && ok;
            // Presence is tested first so that an absent key leaves itemKind as it was, which is
            // different from an explicit 0. If the value is bad, the 0 assigned here does not
            // matter, because the whole table is dropped. The station below is treated the same
            // way.
            if (t.get("item_kind") != nullptr) {
                int kind = 0;
                ok = Int(t, where, "item_kind", kind, false, 0, 255) && ok;
                r.itemKind = kind;
            }
            ok = Int(t, where, "occurrence", r.occurrence, false, 1, INT_MAX) && ok;
            if (t.get("station") != nullptr) {
                int station = 0;
                ok = Int(t, where, "station", station, false, 0, INT_MAX) && ok;
                r.station = station;
            }
            ok = Number(t, where, "scale", r.scale) && ok;
            ok = Number(t, where, "offset", r.offset) && ok;
            if (const toml::node* name = t.get("name"); name != nullptr && r.name.empty()) {
                ok = Fail(name->source(), where + ".name: empty");
            }
            if (ok) {
                config.points.push_back(std::move(p));
            }
            all = ok && all;
        }
        for (const PointProblem& problem : CheckPoints(config.points)) {
            const PointConfig& p = config.points[problem.index];
            // The table nodes are not at hand here, so a source region is made from the line
            // stored with the point. Only its line number is filled in, and that is all the
            // message uses.
            toml::source_region at;
            at.begin.line = static_cast<toml::source_index>(p.line);
            Warn(at, "point[" + std::to_string(problem.index) + "]." + problem.what);
        }
        return all;
    }

    // A finite number (an integer will do).
    bool Number(const toml::table& table, const std::string& where, const char* key, double& out) {
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            return true;
        }
        // Uses the converting form, so that scale = 2 is read as 2.0. Booleans are refused
        // explicitly, and isfinite refuses inf and nan, which TOML allows as floating-point
        // values.
        const auto value = node->value<double>();
        if (!value || node->is_boolean() || !std::isfinite(*value)) {
            return Fail(node->source(),
                        where + "." + key + ": expected a finite number, got " +
                            std::string(node->is_floating_point() ? "a number that is not finite"
                                                                  : TypeName(*node)));
        }
        out = *value;
        return true;
    }

    // Reads the keys as a chain that stops at the first failing step, so a wrong type ends the
    // section. The files named are then checked together, and the listen address comes last.
    bool ReadHttp(const toml::node& node, HostConfig& config) {
        const toml::table* t = Table(node, "http");
        if (t == nullptr) {
            return false;
        }
        if (!CheckKeys(*t, "http", {"listen", "users", "cert", "key"}) ||
            !String(*t, "http", "listen", config.httpListen, false) ||
            !String(*t, "http", "users", config.httpUsers, false) ||
            !String(*t, "http", "cert", config.httpCert, false) ||
            !String(*t, "http", "key", config.httpKey, false)) {
            return false;
        }
        // True when exactly one of the two is set; both or neither is allowed.
        if (config.httpCert.empty() != config.httpKey.empty()) {
            return Fail(t->source(), "http: cert and key go together");
        }
        bool ok = true;
        // Tests each file now, with the rights of the process that reads the configuration, and
        // keeps going so that all unreadable ones are reported. access uses the real user ID, not
        // the effective one.
        for (const auto& [key, path] :
             {std::pair{"users", &config.httpUsers}, std::pair{"cert", &config.httpCert},
              std::pair{"key", &config.httpKey}}) {
            if (!path->empty() && ::access(path->c_str(), R_OK) != 0) {
                ok = Fail(t->get(key)->source(), std::string("http.") + key + ": cannot read " +
                                                     *path + " (" + std::strerror(errno) + ")");
            }
        }
        // Without an address there is nothing to parse or warn about, yet files that were named
        // and cannot be read still make the section fail.
        if (config.httpListen.empty()) {
            return ok;
        }
        std::string error;
        const std::optional<ListenAddress> address = ParseListenAddress(config.httpListen, error);
        if (!address) {
            return Fail(t->get("listen")->source(), "http.listen: " + error);
        }
        // Testing the certificate is enough here, because the pair check above guarantees that the
        // key is set whenever it is. An open address is only warned about and remains in force.
        if (!IsLoopback(*address) && (config.httpUsers.empty() || config.httpCert.empty())) {
            Warn(t->get("listen")->source(),
                 "http.listen: " + config.httpListen +
                     " is reachable from other machines; set [http] users and cert/key so "
                     "that only known users read it, over TLS");
        }
        return ok;
    }

    // Records the error itself and then returns null, since as_table gives null for a node that is
    // not a table. A caller only has to return false.
    const toml::table* Table(const toml::node& node, const char* key) {
        if (!node.is_table()) {
            Fail(node.source(), std::string(key) + ": expected a [" + key + "] table");
        }
        return node.as_table();
    }

    // A list of texts (numbers are taken as their decimal text), into `out`.
    bool TextList(const toml::table& table, const std::string& where, const char* key,
                  std::vector<std::string>& out) {
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            return true;
        }
        // A single text outside a list is refused. An integer item such as 7 is stored as "7", so
        // numbers may be written without quotes. Items before a bad one have already been appended
        // by then; the caller discards the whole table in that case.
        const toml::array* array = node->as_array();
        bool ok = array != nullptr;
        for (std::size_t i = 0; ok && i < array->size(); ++i) {
            const toml::node& item = *array->get(i);
            if (const auto text = item.value_exact<std::string>()) {
                out.push_back(*text);
            } else if (const auto number = item.value_exact<std::int64_t>()) {
                out.push_back(std::to_string(*number));
            } else {
                ok = false;
            }
        }
        return ok || Fail(node->source(), where + "." + key + ": expected a list of texts");
    }

    // Needs the channels to have been read, and looks only among those accepted. A relay that
    // names a channel whose table had an error is therefore reported too.
    bool ReadRelays(const toml::node& node, HostConfig& config) {
        const toml::array* array = node.as_array();
        if (array == nullptr || !array->is_array_of_tables()) {
            return Fail(node.source(), "relay: expected [[relay]] tables");
        }
        bool all = true;
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::table& t = *array->get(i)->as_table();
            const std::string where = "relay[" + std::to_string(i) + "]";
            RelayConfig r;
            r.line = static_cast<int>(t.source().begin.line);
            bool ok = CheckKeys(t, where, {"from", "to", "stations", "kinds"});
            ok = Int(t, where, "from", r.from, true, 0, INT_MAX) && ok;
            ok = Int(t, where, "to", r.to, true, 0, INT_MAX) && ok;
            ok = TextList(t, where, "stations", r.stations) && ok;
            ok = TextList(t, where, "kinds", r.kinds) && ok;
            if (ok) {
                // The pointers lead into config.channels and hold only as long as that list is not
                // changed; this reader adds to config.relays alone.
                const ChannelConfig* from = config.FindChannel(r.from);
                const ChannelConfig* to = config.FindChannel(r.to);
                if (from == nullptr) {
                    ok = Fail(t.get("from")->source(),
                              where + ".from: no channel " + std::to_string(r.from));
                } else if (to == nullptr) {
                    ok = Fail(t.get("to")->source(),
                              where + ".to: no channel " + std::to_string(r.to));
                } else if (r.from == r.to) {
                    // A relay needs two different channels, and the receiving one has to have
                    // relay protocols. The tests run in this order because the last one reads
                    // through `to`, which must not be null.
                    ok = Fail(t.get("to")->source(), where + ".to: the channel it comes from");
                } else if (to->relayProtocols.empty()) {
                    ok = Fail(t.get("to")->source(),
                              where + ".to: channel " + std::to_string(r.to) +
                                  " has no relay_protocols (BIN makes its relay frames)");
                }
            }
            if (ok) {
                config.relays.push_back(std::move(r));
            }
            all = ok && all;
        }
        return all;
    }

    // A [control] table without "socket" selects kDefaultControlSocket. An empty text is accepted
    // and stored as empty, since the test for an absolute path applies only when there is one.
    bool ReadControl(const toml::node& node, HostConfig& config) {
        const toml::table* t = Table(node, "control");
        if (t == nullptr) {
            return false;
        }
        std::string path = kDefaultControlSocket;
        if (!CheckKeys(*t, "control", {"socket"}) ||
            !String(*t, "control", "socket", path, false)) {
            return false;
        }
        if (!path.empty() && path.front() != '/') {
            return Fail(t->get("socket")->source(), "control.socket: expected an absolute path");
        }
        // The longest path accepted is one byte shorter than kMaxControlSocketPath, and the
        // message names that smaller number.
        if (path.size() >= kMaxControlSocketPath) {
            return Fail(t->get("socket")->source(), "control.socket: longer than " +
                                                        std::to_string(kMaxControlSocketPath - 1) +
                                                        " bytes");
        }
        config.controlSocket = std::move(path);
        return true;
    }

    bool ReadStore(const toml::node& node, HostConfig& config) {
        const toml::table* t = Table(node, "store");
        if (t == nullptr) {
            return false;
        }
        // Filled in a local and moved into the configuration only after all checks, so a failed
        // section leaves config.store unset.
        StoreConfig store;
        store.line = static_cast<int>(t->source().begin.line);
        if (!CheckKeys(*t, "store", {"path", "keep", "max_size"}) ||
            !String(*t, "store", "path", store.path, true)) {
            return false;
        }
        if (const std::string why = StorePathProblem(store.path); !why.empty()) {
            return Fail(t->get("path")->source(), "store.path: " + why);
        }
        if (!ReadRetention(*t, store)) {
            return false;
        }
        config.store = std::move(store);
        return true;
    }

    bool ReadRetention(const toml::table& t, StoreConfig& store) {
        if (const toml::node* keep = t.get("keep")) {
            // The base unit is the second: "30d" gives 30 * 86400 = 2592000 seconds, and a bare 90
            // is 90 seconds. Zero is refused along with malformed text, so leaving the key out is
            // the way to set no age.
            const auto seconds = Amount(
                *keep, {{"", 1}, {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"w", 604800}});
            if (!seconds || *seconds == 0) {
                return Fail(keep->source(),
                            "store.keep: expected an age such as \"30d\" (s, m, h, d, w)");
            }
            store.keep = std::chrono::seconds(*seconds);
        }
        if (const toml::node* size = t.get("max_size")) {
            // The base unit is the byte. "64K" gives 64 * 1024 = 65536 and just passes the lower
            // limit below; "63K" gives 64512 and is refused. The suffixes are capital letters
            // only.
            const auto bytes = Amount(
                *size,
                {{"", 1}, {"K", 1LL << 10}, {"M", 1LL << 20}, {"G", 1LL << 30}, {"T", 1LL << 40}});
            // Below a few pages SQLite's own tables fill the file.
            constexpr std::int64_t kLeast = 64 * 1024;
            if (!bytes || *bytes < kLeast) {
                return Fail(size->source(),
                            "store.max_size: expected a size of at least 64K such as \"2G\" "
                            "(bytes, or K, M, G, T as powers of 1024)");
            }
            store.maxSize = *bytes;
        }
        return true;
    }

    // Stops at the first step that fails, and assigns config.mqtt only at the end, so the section
    // is taken whole or not at all. The checks that combine keys come after the single ones,
    // because they rely on values of the right type.
    bool ReadMqtt(const toml::node& node, HostConfig& config) {
        const toml::table* t = Table(node, "mqtt");
        if (t == nullptr) {
            return false;
        }
        MqttConfig m;
        if (!CheckKeys(*t, "mqtt",
                       {"url", "prefix", "client_id", "qos", "user", "password_file", "tls",
                        "ca_file", "cert_file", "key_file", "rate", "points", "commands"}) ||
            !String(*t, "mqtt", "url", m.url, true) ||
            !String(*t, "mqtt", "prefix", m.prefix, false) ||
            !String(*t, "mqtt", "client_id", m.clientId, false) ||
            !Int(*t, "mqtt", "qos", m.qos, false, 0, 2) ||
            !String(*t, "mqtt", "user", m.user, false) ||
            !String(*t, "mqtt", "password_file", m.passwordFile, false) ||
            !String(*t, "mqtt", "ca_file", m.caFile, false) ||
            !String(*t, "mqtt", "cert_file", m.certFile, false) ||
            !String(*t, "mqtt", "key_file", m.keyFile, false)) {
            return false;
        }
        if (const toml::node* tls = t->get("tls")) {
            // Only a real TOML boolean counts; the text "true" or the number 1 is an error. An
            // absent key keeps the default of MqttConfig, as it does for points and commands.
            const auto value = tls->value_exact<bool>();
            if (!value) {
                return Fail(tls->source(),
                            std::string("mqtt.tls: expected a boolean, got ") + TypeName(*tls));
            }
            m.tls = *value;
        }
        if (const toml::node* points = t->get("points")) {
            const auto value = points->value_exact<bool>();
            if (!value) {
                return Fail(points->source(), std::string("mqtt.points: expected a boolean, got ") +
                                                  TypeName(*points));
            }
            m.points = *value;
        }
        if (const toml::node* commands = t->get("commands")) {
            const auto value = commands->value_exact<bool>();
            if (!value) {
                return Fail(
                    commands->source(),
                    std::string("mqtt.commands: expected a boolean, got ") + TypeName(*commands));
            }
            m.commands = *value;
        }
        if (const toml::node* rate = t->get("rate")) {
            const auto value = rate->value<double>();
            // Written as a negated comparison so that nan is refused as well, because every
            // comparison with it is false. An integer is converted, so rate = 5 is accepted.
            if (!value || !(*value > 0)) {
                return Fail(rate->source(),
                            "mqtt.rate: expected a positive number of messages a second");
            }
            m.rate = *value;
        }
        if (m.certFile.empty() != m.keyFile.empty()) {
            return Fail(t->source(), "mqtt: cert_file and key_file go together");
        }
        // Only the reason for a failure is used here; the parsed URL is discarded and the text is
        // what the configuration keeps.
        if (std::string why; !ParseMqttUrl(m.url, why)) {
            return Fail(t->get("url")->source(), "mqtt.url: " + why);
        }
        if (const std::string why = PrefixProblem(m.prefix); !why.empty()) {
            return Fail(t->get("prefix")->source(),
                        "mqtt.prefix: \"" + OneLine(m.prefix) + "\" " + why);
        }
        // A warning is all this gives. It arises only when stat found the file, and the key's
        // position is looked up for that case alone.
        if (const std::string why = PasswordFileProblem(m.passwordFile); !why.empty()) {
            Warn(t->get("password_file")->source(), "mqtt.password_file: " + why);
        }
        // Keeps the position as finished text, for example "host.toml:12: mqtt.url", because the
        // TOML nodes are gone once the parse function has returned.
        m.where = m_path + ":" + std::to_string(t->get("url")->source().begin.line) + ": mqtt.url";
        config.mqtt = std::move(m);
        return true;
    }

    const std::string& m_path;
    const ProtocolCheck& m_isProtocol;
    ConfigProblems& m_problems;
    std::set<int> m_channels;              // numbers of the channel tables, also those with errors
    std::map<std::string, int> m_devices;  // serial devices named so far, and their channel
    // Errors beyond the cap: raised by Fail, reported by Finish.
    std::size_t m_notShown = 0;
};

}  // namespace

// Null for an unknown number. The pointer leads into the channels list and is invalid once that
// list changes. A number occurs once at most in a configuration that was read, since the reader
// rejects repeats.
const ChannelConfig* HostConfig::FindChannel(int number) const {
    for (const ChannelConfig& c : channels) {
        if (c.number == number) {
            return &c;
        }
    }
    return nullptr;
}

// The line in the file and the time zone are not compared, so two entries that differ only there
// count as the same. A new setting has to be added to this list by hand, or a change to it will
// not be noticed here.
bool ChannelConfig::SameSettings(const ChannelConfig& o) const {
    return number == o.number && type == o.type && name == o.name && port == o.port &&
           baud == o.baud && dataBits == o.dataBits && parity == o.parity &&
           stopBits == o.stopBits && flow == o.flow && protocols == o.protocols &&
           relayProtocols == o.relayProtocols && retryMinutes == o.retryMinutes && param == o.param;
}

// Works like FindChannel: null when no RTU has the number, and a pointer that lasts only as long
// as the rtus list is unchanged.
const RtuConfig* HostConfig::FindRtu(int number) const {
    for (const RtuConfig& r : rtus) {
        if (r.number == number) {
            return &r;
        }
    }
    return nullptr;
}

// Clears the problem list first, so a caller may use the same one again. The path is used only for
// messages and positions; no file is opened for the configuration itself here.
std::optional<HostConfig> ParseConfig(std::string_view text, const std::string& path,
                                      const ProtocolCheck& isProtocol, ConfigProblems& problems) {
    problems = {};
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        // The parser stops at the first syntax error, so this is the only message for such a file.
        // It has a column as well as a line, unlike those of the Reader.
        problems.errors.push_back(OneLine(path + ":" + std::to_string(e.source().begin.line) + ":" +
                                          std::to_string(e.source().begin.column) + ": " +
                                          std::string(e.description()) + UnquotedHint(text, e)));
        return std::nullopt;
    }
    // The temporary Reader lives until Read has returned, and the arguments it refers to outlive
    // it. The result holds no references into the TOML tree, which ends with this function.
    return Reader(path, isProtocol, problems).Read(root);
}

// A file that cannot be read gives the same form of result as a faulty one: no value and one
// error. The list is cleared here as well, because that path never reaches ParseConfig.
std::optional<HostConfig> LoadConfig(const std::string& path, const ProtocolCheck& isProtocol,
                                     ConfigProblems& problems) {
    problems = {};
    std::string text;
    if (std::string error; !ReadConfigFile(path, text, error)) {
        problems.errors.push_back(OneLine(error));
        return std::nullopt;
    }
    return ParseConfig(text, path, isProtocol, problems);
}

// For callers that want one message: gives the first error and drops the others, and the error
// text is emptied on success. Warnings are then found only in the returned configuration.
std::optional<HostConfig> ParseConfig(std::string_view text, const std::string& path,
                                      const ProtocolCheck& isProtocol, std::string& error) {
    ConfigProblems problems;
    std::optional<HostConfig> config = ParseConfig(text, path, isProtocol, problems);
    error = problems.errors.empty() ? std::string() : problems.errors.front();
    return config;
}

std::optional<HostConfig> LoadConfig(const std::string& path, const ProtocolCheck& isProtocol,
                                     std::string& error) {
    ConfigProblems problems;
    // The type of the last argument selects the overload with the full problem list, so this is no
    // recursion.
    std::optional<HostConfig> config = LoadConfig(path, isProtocol, problems);
    error = problems.errors.empty() ? std::string() : problems.errors.front();
    return config;
}

}  // namespace vhfhost
