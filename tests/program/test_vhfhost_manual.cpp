// The manual page and the bash completion held against the program itself: every option a
// command's --help lists and every key the configuration reader accepts is in the manual,
// and the completion offers the commands, their options and the values some of them take.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Shell.h"
#include "TempDir.h"

namespace {

using vztest::Shell;
using vztest::ShellQuote;

const std::string kProgram = VHFHOST_PATH;

std::string Help(const std::string& command) {
    const vztest::ShellResult help =
        Shell(ShellQuote(kProgram) + (command.empty() ? "" : " " + command) + " --help");
    EXPECT_EQ(help.status, 0) << command << ": " << help.output;
    return help.output;
}

// The first words of the entries of one part of a help text ("Options:", "Subcommands:").
std::vector<std::string> Entries(const std::string& help, const std::string& part) {
    std::vector<std::string> words;
    std::istringstream in(help);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != ' ') {
            inside = line == part;
        } else if (inside && line.rfind("   ", 0) != 0) {
            words.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    return words;
}

std::vector<std::string> Commands() {
    return Entries(Help(""), "Subcommands:");
}

// Every option name of a command's help: "-q,--quiet" gives both.
std::vector<std::string> OptionsOf(const std::string& command) {
    std::vector<std::string> names;
    for (const std::string& entry : Entries(Help(command), "Options:")) {
        std::istringstream in(entry);
        std::string name;
        while (std::getline(in, name, ',')) {
            names.push_back(name);
        }
    }
    return names;
}

// The manual's source as a reader sees its words: no font changes, no escaped hyphens.
std::string ManualWords() {
    std::ifstream in(VHFHOST_MANUAL);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    text = std::regex_replace(text, std::regex(R"(\\&)"), "");
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// `word` stands alone in `text`: not part of a longer option or key.
bool Mentions(const std::string& text, const std::string& word) {
    const std::string escaped = std::regex_replace(word, std::regex(R"([.\[\]])"), R"(\$&)");
    return std::regex_search(text,
                             std::regex("(^|[^A-Za-z0-9_.-])" + escaped + "($|[^A-Za-z0-9_-])"));
}

// The keys the configuration reader knows, as its own message on an unknown key lists
// them (so no list is kept here): the sections, then each section's keys, as
// "section.key". A section is tried as a table, then as an array of tables.
std::vector<std::string> KnownKeys(std::vector<std::string>& sections) {
    vztest::TempDir dir("vz-manual");
    const std::string file = dir.Path("keys.toml");
    const auto known = [&](const std::string& text) {
        std::ofstream(file) << text << "unknown_key_here = 1\n";
        const vztest::ShellResult check =
            Shell(ShellQuote(kProgram) + " check " + ShellQuote(file));
        std::smatch list;
        std::vector<std::string> keys;
        if (std::regex_search(check.output, list,
                              std::regex(R"(unknown key \(known: ([^)]*)\))"))) {
            std::istringstream in(list[1].str());
            for (std::string key; std::getline(in >> std::ws, key, ',');) {
                keys.push_back(key);
            }
        }
        return keys;
    };
    sections = known("");
    EXPECT_FALSE(sections.empty());
    std::vector<std::string> keys;
    for (const std::string& section : sections) {
        std::vector<std::string> inside = known("[" + section + "]\n");
        if (inside.empty()) {
            inside = known("[[" + section + "]]\n");
        }
        EXPECT_FALSE(inside.empty()) << "no keys found for [" << section << "]";
        for (const std::string& key : inside) {
            keys.push_back(section + "." + key);
        }
    }
    return keys;
}

TEST(Manual, NamesEveryOptionOfEveryCommand) {
    const std::string manual = ManualWords();
    const std::vector<std::string> commands = Commands();
    ASSERT_THAT(commands, ::testing::IsSupersetOf({"run", "check", "query"}));
    EXPECT_THAT(OptionsOf(""), ::testing::Contains("--version"));
    for (const std::string& command : commands) {
        EXPECT_TRUE(Mentions(manual, command)) << "command " << command;
        for (const std::string& option : OptionsOf(command)) {
            EXPECT_TRUE(Mentions(manual, option)) << command << " " << option;
        }
    }
    // The checker itself: a near miss is not a mention.
    EXPECT_FALSE(Mentions("--no-store", "--store"));
    EXPECT_FALSE(Mentions("mqtt.url_file", "mqtt.url"));
}

TEST(Manual, NamesEveryConfigurationKey) {
    const std::string manual = ManualWords();
    std::vector<std::string> sections;
    const std::vector<std::string> keys = KnownKeys(sections);
    EXPECT_THAT(keys, ::testing::IsSupersetOf({"channel.port", "mqtt.url", "store.path"}));
    for (const std::string& section : sections) {
        EXPECT_TRUE(Mentions(manual, "[" + section + "]") ||
                    Mentions(manual, "[[" + section + "]]"))
            << "section " << section;
    }
    for (const std::string& key : keys) {
        EXPECT_TRUE(Mentions(manual, key)) << "key " << key;
    }
}

// Read from the tree, the page shows the version the build has.
TEST(Manual, CarriesTheProgramsVersion) {
    std::ifstream in(VHFHOST_MANUAL);
    std::string title;
    std::getline(in, title);
    const vztest::ShellResult version = Shell(ShellQuote(kProgram) + " --version");
    std::smatch number;
    ASSERT_TRUE(std::regex_search(version.output, number, std::regex("[0-9]+(\\.[0-9]+)+")))
        << version.output;
    EXPECT_THAT(title, ::testing::HasSubstr("\"vazara " + number.str() + "\""));
}

// Completes the last of `words` (after the program) as bash does on Tab, with the
// completion file loaded the way bash-completion loads it.
std::vector<std::string> Complete(const std::vector<std::string>& words) {
    std::string array = ShellQuote(kProgram);
    for (const std::string& word : words) {
        array += " " + ShellQuote(word);
    }
    const std::string script = "source " + ShellQuote(VHFHOST_COMPLETION) +
                               " && complete -p vhfhost >/dev/null && COMP_WORDS=(" + array +
                               ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _vhfhost && "
                               "printf '%s\\n' \"${COMPREPLY[@]}\"";
    const vztest::ShellResult run = Shell("bash --norc --noprofile -c " + ShellQuote(script));
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(Completion, OffersCommandsOptionsAndValues) {
    vztest::TempDir dir("vz-complete");
    std::ofstream(dir.Path("site.toml")) << "";

    EXPECT_THAT(Complete({""}), ::testing::UnorderedElementsAreArray(Commands()));
    EXPECT_THAT(Complete({"ch"}), ::testing::ElementsAre("check"));
    std::vector<std::string> longOptions;
    for (const std::string& option : OptionsOf("run")) {
        if (option.rfind("--", 0) == 0) {
            longOptions.push_back(option);
        }
    }
    EXPECT_THAT(Complete({"run", "--"}), ::testing::UnorderedElementsAreArray(longOptions));
    EXPECT_THAT(Complete({"run", "--re"}), ::testing::ElementsAre("--reopen-ms"));
    // A value after its option, not an option: a listed set, a path, or nothing to offer.
    EXPECT_THAT(Complete({"run", "-q", "--format", ""}),
                ::testing::ElementsAre("json", "text", "line"));
    EXPECT_THAT(Complete({"run", "--store", dir.Path("si")}),
                ::testing::ElementsAre(dir.Path("site.toml")));
    EXPECT_THAT(Complete({"run", "--seconds", ""}), ::testing::IsEmpty());
    // Positionals by their place, skipping options and their values.
    EXPECT_THAT(Complete({"run", "--seconds", "5", dir.Path("s")}),
                ::testing::ElementsAre(dir.Path("site.toml")));
    // bash splits 127.0.0.1:9105 at the colon: still one value.
    EXPECT_THAT(Complete({"run", "--http", "127.0.0.1", ":", "9105", dir.Path("s")}),
                ::testing::ElementsAre(dir.Path("site.toml")));
    EXPECT_THAT(Complete({"frames", "--calls", "2", "kvsr-req-r"}),
                ::testing::ElementsAre("kvsr-req-rain-para"));
}

}  // namespace
