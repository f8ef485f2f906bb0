// The manual page as it stands in the tree: it names the version the program says, every
// option of every subcommand's --help and every key a configuration file may hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "TempDir.h"
#include "VhfhostProcess.h"

namespace {

using vztest::VhfhostProcess;

// The page's text with groff's escaped hyphens plain, so options read as typed.
std::string Manual() {
    std::ifstream in(VHFHOST_MANUAL);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

std::string Stdout(const std::vector<std::string>& args) {
    VhfhostProcess host(args);
    EXPECT_EQ(host.Wait(), 0) << ::testing::PrintToString(args);
    std::string text;
    for (const std::string& line : host.StdoutLines()) {
        text += line + "\n";
    }
    return text;
}

TEST(VhfhostManual, NamesTheVersionTheProgramSays) {
    const std::string version = Stdout({"--version"});
    ASSERT_THAT(version, ::testing::StartsWith("vhfhost "));
    const std::string number = version.substr(8, version.find('\n') - 8);
    const std::string manual = Manual();
    EXPECT_EQ(manual.rfind(".TH VHFHOST 1 ", 0), 0u);
    EXPECT_NE(manual.find("\"vazara " + number + "\""), std::string::npos)
        << manual.substr(0, manual.find('\n'));
}

TEST(VhfhostManual, NamesEveryOptionOfEverySubcommand) {
    const std::string manual = Manual();
    const std::string help = Stdout({"help"});
    // The subcommands, as `help` lists them after "Subcommands:".
    std::set<std::string> commands;
    const std::size_t list = help.find("Subcommands:");
    ASSERT_NE(list, std::string::npos) << help;
    const std::regex command(R"(\n  ([a-z]+) )");
    for (std::sregex_iterator
             it(help.begin() + static_cast<std::ptrdiff_t>(list), help.end(), command),
         end;
         it != end; ++it) {
        commands.insert((*it)[1].str());
    }
    EXPECT_GE(commands.size(), 5u) << help;
    const std::regex option(R"((?:^|[ ,])(--?[a-z][a-z-]*))");
    for (const std::string& name : commands) {
        EXPECT_NE(manual.find(".B vhfhost " + name), std::string::npos) << "no synopsis: " << name;
        const std::string text = Stdout({name, "--help"});
        const std::size_t options = text.find("Options:");
        ASSERT_NE(options, std::string::npos) << text;
        std::istringstream lines(text.substr(options));
        for (std::string line; std::getline(lines, line);) {
            // The option column: what precedes the two spaces before the description.
            const std::string column = line.substr(0, line.find("  ", 2));
            for (std::sregex_iterator it(column.begin(), column.end(), option), end; it != end;
                 ++it) {
                const std::string flag = (*it)[1].str();
                if (flag != "-h" && flag != "--help") {
                    EXPECT_NE(manual.find(flag), std::string::npos) << name << " " << flag;
                }
            }
        }
    }
}

TEST(VhfhostManual, NamesEveryConfigurationKey) {
    const std::string manual = Manual();
    // Each table's keys, from the message a key it does not know gets.
    vztest::TempDir dir("vz-manual");
    std::ofstream(dir.Path("keys.toml"))
        << "zz_top = 1\n[[channel]]\nnumber = 1\nport = \"/dev/x\"\nzz = 1\n[[rtu]]\nnumber = "
           "1\nzz = 1\n[http]\nzz = 1\n[store]\npath = \"/tmp/x.db\"\nzz = 1\n[mqtt]\nurl = "
           "\"mqtt://b\"\nzz = 1\n";
    VhfhostProcess check({"check", dir.Path("keys.toml")});
    EXPECT_EQ(check.Wait(), 78);
    const std::string text = check.StderrText();
    const std::regex known(R"(([a-z_\[\]0-9]*)\.?zz[_a-z]*: unknown key \(known: ([^)]*)\))");
    int tables = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), known), end; it != end; ++it) {
        ++tables;
        const std::string keys = (*it)[2].str();
        const std::regex word(R"([a-z_]+)");
        for (std::sregex_iterator k(keys.begin(), keys.end(), word); k != end; ++k) {
            EXPECT_TRUE(std::regex_search(manual, std::regex("\\b" + k->str() + "\\b")))
                << "key " << (*it)[1].str() << " " << k->str();
        }
    }
    EXPECT_GE(tables, 6) << text;
}

}  // namespace

namespace {

// What the completion offers after the words of `line` (the last one being completed).
std::string Complete(const std::string& line) {
    vztest::TempDir dir("vz-complete");
    std::ofstream(dir.Path("complete.sh")) << "source " VHFHOST_COMPLETION "\n"
                                           << "COMP_WORDS=(" VHFHOST_PATH " " << line << ")\n"
                                           << "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                           << "_vhfhost\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::string out;
    std::FILE* pipe = popen(("bash " + dir.Path("complete.sh") + " 2>&1").c_str(), "r");
    char buffer[4096];
    for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    return out;
}

TEST(VhfhostCompletion, OffersTheSubcommandsAndEachOnesOptions) {
    EXPECT_EQ(Complete("q"), "query\n");
    const std::string run = Complete("run --re");
    EXPECT_EQ(run, "--reopen-ms\n");
    const std::string query = Complete("query x.db --s");
    EXPECT_THAT(query, ::testing::HasSubstr("--since\n"));
    EXPECT_THAT(query, ::testing::HasSubstr("--station\n"));
    EXPECT_EQ(Complete("run --format t"), "text\n");
}

}  // namespace
