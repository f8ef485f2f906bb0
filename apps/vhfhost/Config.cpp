/*
 * Turns the text of a TOML configuration into a checked HostConfig, or into a one-line message
 * that says what is wrong. LoadConfig reads the file and hands its text to ParseConfig, which
 * parses it and lets a Reader walk the resulting tree. The Reader's checks report through Fail,
 * which fills the caller's error text and returns false, so a chain of checks stops at the first
 * problem. Channels are read before RTUs, because an RTU takes its default channel from them and
 * must name one that exists.
 */
#include "apps/vhfhost/Config.h"

#include <toml++/toml.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "apps/vhfhost/Http.h"
#include "host/Records.h"

namespace vhfhost {
namespace {

// Gives the type found, article included, to finish messages such as "expected an integer, got a
// string". The default case takes in dates, times and date-times.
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

// The parser's descriptions quote the character at fault and keys may hold any character,
// so control characters are written as escapes to keep the message on one line.
std::string OneLine(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        // Where char is signed, the bytes of a UTF-8 character are negative and would pass the `<
        // 0x20` test below; as unsigned values they are 0x80 or more and are copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            // The high four bits pick the first digit and the low four the second: byte 0x1B
            // becomes the four characters \x1b.
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// Reads one file; the first problem found ends the reading.
class Reader {
public:
    // The path, the check and the error text are held by reference, so they must outlive the
    // Reader. ParseConfig uses it as a temporary inside one expression.
    Reader(const std::string& path, const ProtocolCheck& isProtocol, std::string& error)
        : m_path(path), m_isProtocol(isProtocol), m_error(error) {}

    bool Fail(const toml::source_region& where, const std::string& what) {
        m_error = m_path;
        if (where.begin.line > 0) {
            m_error += ":" + std::to_string(where.begin.line);
        }
        m_error += ": " + what;
        return false;
    }

    // Refuses a table that holds a key outside `allowed`, so a misspelt optional key is reported
    // instead of leaving its default in force unnoticed. `where` names the table in the message
    // and is empty for the root: a stray "prt" gives "channel[0].prt: unknown key" in a channel,
    // but "prt: unknown key" at the top level.
    bool CheckKeys(const toml::table& table, const std::string& where,
                   std::initializer_list<std::string_view> allowed) {
        for (auto&& [key, node] : table) {
            bool known = false;
            for (std::string_view a : allowed) {
                known = known || key.str() == a;
            }
            if (!known) {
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
                return Fail(node.source(), message);
            }
        }
        return true;
    }

    // An integer key in [low, high]; `required` keys must be there.
    bool Int(const toml::table& table, const std::string& where, const char* key, int& out,
             bool required, long long low, long long high) {
        const toml::node* node = table.get(key);
        // When an optional key is left out, `out` keeps the value it had. That is how defaults set
        // before the call survive. A missing required key has no node of its own, so the message
        // points at the table.
        if (node == nullptr) {
            return !required || Fail(table.source(), where + "." + key + ": missing");
        }
        // value_exact does not convert between types: 9600.0 or "9600" is refused here, not turned
        // into 9600.
        const auto value = node->value_exact<std::int64_t>();
        if (!value) {
            return Fail(node->source(),
                        where + "." + key + ": expected an integer, got " + TypeName(*node));
        }
        if (*value < low || *value > high) {
            return Fail(node->source(), where + "." + key + ": " + std::to_string(*value) +
                                            " is out of range (" + std::to_string(low) + " to " +
                                            std::to_string(high) + ")");
        }
        // The cast loses nothing as long as `low` and `high` are themselves int values; the calls
        // below use bounds from 0 to INT_MAX.
        out = static_cast<int>(*value);
        return true;
    }

    // Treats missing keys and wrong types as Int does. An empty string counts as present, even for
    // a required key, so a caller that cannot use one has to test for it, as ReadChannels does for
    // the port.
    bool String(const toml::table& table, const std::string& where, const char* key,
                std::string& out, bool required) {
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            return !required || Fail(table.source(), where + "." + key + ": missing");
        }
        const auto value = node->value_exact<std::string>();
        if (!value) {
            return Fail(node->source(),
                        where + "." + key + ": expected a string, got " + TypeName(*node));
        }
        out = *value;
        return true;
    }

    // A protocol list: a list text ("BIN TEXT") or an array of names. Every name must be
    // a known protocol.
    bool ProtocolList(const toml::table& table, const std::string& where, const char* key,
                      std::string& out) {
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            return true;
        }
        const std::string at = where + "." + key;
        // Both forms end up as one list text in `out`: ["BIN", "TEXT"] is joined to "BIN TEXT". An
        // empty array gives an empty text, which replaces a default, whereas a missing key keeps
        // it.
        if (const toml::array* array = node->as_array()) {
            std::string joined;
            for (const toml::node& element : *array) {
                const auto name = element.value_exact<std::string>();
                if (!name) {
                    // The element's own position is reported, which matters when an array runs
                    // over several lines.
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
        // The names are taken from the joined text, not from the array, so both forms go through
        // the same split and the same check. `out` is already set if a name fails, but Read then
        // returns no configuration at all.
        std::vector<std::string> names;
        GetAggArray(out, names);
        for (const std::string& name : names) {
            if (!Known(node->source(), at, name)) {
                return false;
            }
        }
        return true;
    }

    bool Known(const toml::source_region& where, const std::string& at, const std::string& name) {
        // An empty ProtocolCheck accepts any name. Calling an empty std::function would throw, so
        // it is tested first.
        if (!m_isProtocol || m_isProtocol(name)) {
            return true;
        }
        return Fail(where, at + ": unknown protocol \"" + name + "\" (known: BIN, TEXT, RAW)");
    }

    // Works through the tree in a fixed order: top-level keys, channels, RTUs, then http. Only the
    // channels are required. Since the result is returned after the last step, a caller never gets
    // a half-filled configuration.
    std::optional<HostConfig> Read(const toml::table& root) {
        if (!CheckKeys(root, "", {"channel", "rtu", "http"})) {
            return std::nullopt;
        }
        HostConfig config;
        const toml::node* channels = root.get("channel");
        if (channels == nullptr) {
            // There is no node to point at, so the default region makes Fail write the path
            // without a line number.
            Fail(toml::source_region{}, "no [[channel]] table");
            return std::nullopt;
        }
        if (!ReadChannels(*channels, config)) {
            return std::nullopt;
        }
        if (const toml::node* rtus = root.get("rtu"); rtus != nullptr && !ReadRtus(*rtus, config)) {
            return std::nullopt;
        }
        if (const toml::node* http = root.get("http");
            http != nullptr && !ReadHttp(*http, config)) {
            return std::nullopt;
        }
        return config;
    }

private:
    bool ReadChannels(const toml::node& node, HostConfig& config) {
        const toml::array* array = node.as_array();
        // The array test covers `[channel]` written with single brackets, which is a plain table.
        // The last test makes sure that as_table() in the loop below is not null. Requiring at
        // least one channel is also what lets ReadRtus take the first one.
        if (array == nullptr || array->empty() || !array->is_array_of_tables()) {
            return Fail(node.source(), "channel: expected [[channel]] tables");
        }
        std::set<int> numbers;
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::table& t = *array->get(i)->as_table();
            const std::string where = "channel[" + std::to_string(i) + "]";
            ChannelConfig c;
            // Defaults go in before the keys are read, because the readers leave a field alone
            // when its key is absent.
            c.line = static_cast<int>(t.source().begin.line);
            c.protocols = "BIN TEXT";
            // The || chain stops at the first failure. CheckKeys comes first so that a misspelt
            // required key is reported as unknown, not as missing.
            if (!CheckKeys(t, where,
                           {"number", "name", "port", "baud", "protocols", "relay_protocols",
                            "retry_minutes", "param"}) ||
                !Int(t, where, "number", c.number, true, 0, INT_MAX) ||
                !String(t, where, "name", c.name, false) ||
                !String(t, where, "port", c.port, true) ||
                !Int(t, where, "baud", c.baud, false, 1, INT_MAX) ||
                !ProtocolList(t, where, "protocols", c.protocols) ||
                !ProtocolList(t, where, "relay_protocols", c.relayProtocols) ||
                !Int(t, where, "retry_minutes", c.retryMinutes, false, 0, INT_MAX) ||
                !String(t, where, "param", c.param, false)) {
                return false;
            }
            if (c.port.empty()) {
                // The required read above has succeeded, so get("port") cannot be null here; the
                // same holds for get("number") below.
                return Fail(t.get("port")->source(), where + ".port: empty");
            }
            // insert gives false in `second` when the number was already in the set. Unique
            // numbers are what make FindChannel's answer unambiguous.
            if (!numbers.insert(c.number).second) {
                return Fail(t.get("number")->source(), where + ".number: channel " +
                                                           std::to_string(c.number) +
                                                           " is configured twice");
            }
            // An empty name is treated like a missing one: channel 3 becomes "VHF3".
            if (c.name.empty()) {
                c.name = "VHF" + std::to_string(c.number);
            }
            config.channels.push_back(std::move(c));
        }
        return true;
    }

    // Needs the channels in `config` to be complete, both for the default channel and for the
    // check that the channel exists.
    bool ReadRtus(const toml::node& node, HostConfig& config) {
        const toml::array* array = node.as_array();
        if (array == nullptr || !array->is_array_of_tables()) {
            return Fail(node.source(), "rtu: expected [[rtu]] tables");
        }
        std::set<int> numbers;
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::table& t = *array->get(i)->as_table();
            const std::string where = "rtu[" + std::to_string(i) + "]";
            RtuConfig r;
            r.protocol = "RAW";
            // front() requires a non-empty list, which ReadChannels has ensured by the time this
            // runs.
            r.channel = config.channels.front().number;
            if (!CheckKeys(t, where, {"number", "name", "protocol", "channel"}) ||
                !Int(t, where, "number", r.number, true, 0, INT_MAX) ||
                !String(t, where, "name", r.name, false) ||
                !String(t, where, "protocol", r.protocol, false) ||
                !Int(t, where, "channel", r.channel, false, 0, INT_MAX)) {
                return false;
            }
            // The name is checked only when the key is present; the built-in "RAW" is taken as it
            // is.
            if (const toml::node* p = t.get("protocol");
                p != nullptr && !Known(p->source(), where + ".protocol", r.protocol)) {
                return false;
            }
            // The channel is given by its configured number, not its position in the file: with
            // channels 5 and 7, `channel = 1` is refused.
            if (config.FindChannel(r.channel) == nullptr) {
                return Fail(t.get("channel") ? t.get("channel")->source() : t.source(),
                            where + ".channel: no channel " + std::to_string(r.channel));
            }
            // RTU numbers form a set of their own, so an RTU and a channel may share a number.
            if (!numbers.insert(r.number).second) {
                return Fail(
                    t.get("number")->source(),
                    where + ".number: RTU " + std::to_string(r.number) + " is configured twice");
            }
            config.rtus.push_back(std::move(r));
        }
        return true;
    }

    bool ReadHttp(const toml::node& node, HostConfig& config) {
        const toml::table* t = node.as_table();
        if (t == nullptr) {
            return Fail(node.source(), "http: expected an [http] table");
        }
        if (!CheckKeys(*t, "http", {"listen"}) ||
            !String(*t, "http", "listen", config.httpListen, false)) {
            return false;
        }
        std::string error;
        // An empty address skips the parse and is accepted, since it means that the endpoint is
        // off. ParseListenAddress explains a refusal in the local text, which is then prefixed
        // with the key.
        if (!config.httpListen.empty() && !ParseListenAddress(config.httpListen, error)) {
            return Fail(t->get("listen")->source(), "http.listen: " + error);
        }
        return true;
    }

    const std::string& m_path;
    const ProtocolCheck& m_isProtocol;
    std::string& m_error;
};

}  // namespace

// Returns a pointer into `channels`, or null for an unknown number. The pointer is good only until
// the vector is changed or the HostConfig goes away.
const ChannelConfig* HostConfig::FindChannel(int number) const {
    for (const ChannelConfig& c : channels) {
        if (c.number == number) {
            return &c;
        }
    }
    return nullptr;
}

const RtuConfig* HostConfig::FindRtu(int number) const {
    for (const RtuConfig& r : rtus) {
        if (r.number == number) {
            return &r;
        }
    }
    return nullptr;
}

std::optional<HostConfig> ParseConfig(std::string_view text, const std::string& path,
                                      const ProtocolCheck& isProtocol, std::string& error) {
    toml::table root;
    // Syntax errors arrive as exceptions and are turned into the same kind of result as the
    // Reader's failures. They carry a column as well, giving "path:line:column: description".
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        error =
            OneLine(path + ":" + std::to_string(e.source().begin.line) + ":" +
                    std::to_string(e.source().begin.column) + ": " + std::string(e.description()));
        return std::nullopt;
    }
    std::optional<HostConfig> config = Reader(path, isProtocol, error).Read(root);
    if (!config) {
        // The Reader's messages quote keys and names from the file, which may hold control
        // characters, so they are escaped here in one place.
        error = OneLine(error);
    }
    return config;
}

std::optional<HostConfig> LoadConfig(const std::string& path, const ProtocolCheck& isProtocol,
                                     std::string& error) {
    std::error_code ec;
    // Opening a directory for reading can succeed on POSIX systems and yield no text, which would
    // then look like an empty configuration. With `ec` the test does not throw; a path that cannot
    // be examined goes on to the open below, which reports it.
    if (std::filesystem::is_directory(path, ec)) {
        error = path + ": is a directory, not a configuration file";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot read the file (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseConfig(text.str(), path, isProtocol, error);
}

}  // namespace vhfhost
