// The installed tree: installed into a temporary prefix and moved elsewhere, it still runs
// on its own libraries and module, a project builds against it with find_package and
// with pkg-config, and the installed program runs a channel of a second module built so.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "InstallPaths.h"
#include "Shell.h"
#include "VhfhostProcess.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Result = vztest::ShellResult;
using vztest::Shell;

// A word put into a Shell command line passes through here so that spaces or shell characters in
// it stay part of one argument. Flag lists meant to be split by the shell are appended bare
// instead, as in BuildsAProgramWithPkgConfig.
std::string Quote(const std::string& word) {
    return vztest::ShellQuote(word);
}

// One installation serves the whole suite. Tests treat s_prefix as read-only and put what they
// make directly under s_root, each under a name of its own such as partial, consumer-cmake or
// echo-module, so they do not depend on the order they run in.
class InstalledTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "vz-install-XXXXXX").string();
        // mkdtemp writes the generated name over the X characters in place, so the string must be
        // modifiable, and it holds the real folder name only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        s_root = pattern;
        const fs::path first = s_root / "first";
        const Result install = Shell(Quote(vzinstall::kCmake) + " --install " +
                                     Quote(vzinstall::kBuildDir) + " --prefix " + Quote(first));
        ASSERT_EQ(install.status, 0) << install.output;
        // One level deeper than it was installed: neither an absolute path into the first
        // place nor a relative one reaching above the prefix still leads anywhere.
        s_prefix = s_root / "moved" / "elsewhere";
        // Only the parent is created: rename makes the last component itself. Both places lie
        // under s_root, so the move needs no copy between file systems.
        fs::create_directories(s_prefix.parent_path());
        fs::rename(first, s_prefix);
    }
    static void TearDownTestSuite() {
        // The error_code overload does not throw, so a file that cannot be removed does not turn a
        // passed suite into a failed one.
        std::error_code ec;
        fs::remove_all(s_root, ec);
    }

    // kLibDir has to be a relative path: with an absolute one on its right, operator/ would drop
    // s_prefix and the tests would look outside the moved tree.
    static fs::path Lib() { return s_prefix / vzinstall::kLibDir; }

    // Static because the suite hooks that set and remove the tree are static; both paths are
    // filled before the first test runs.
    static fs::path s_root;
    static fs::path s_prefix;
};

fs::path InstalledTree::s_root;
fs::path InstalledTree::s_prefix;

TEST_F(InstalledTree, HoldsTheProgramModuleLibrariesDocumentsAndDevelopmentFiles) {
    const std::string lib = vzinstall::kLibDir;
    // With a kSoVersion of 3, for example, this gives libvzhost.so.3, the name a running program
    // loads, while the plain libvzhost.so in the list is the one a linker looks for.
    const std::string so = ".so." + std::string(vzinstall::kSoVersion);
    const std::vector<std::string> files = {
        "bin/vhfhost",
        lib + "/vazara/libvazara.so",
        lib + "/libvzhost" + so,
        lib + "/libvzplatform" + so,
        lib + "/libvzhost.so",
        lib + "/cmake/Vazara/VazaraConfig.cmake",
        lib + "/cmake/Vazara/VazaraConfigVersion.cmake",
        lib + "/pkgconfig/vazara.pc",
        "include/vazara/host/VERUDAR.h",
        "include/vazara/platform/ExtensionModule.h",
        "share/man/man1/vhfhost.1.gz",
        "share/bash-completion/completions/vhfhost",
        "share/doc/vazara/examples/example.toml",
        "share/doc/vazara/LICENSE",
        "share/doc/vazara/CHANGELOG.md",
        "share/doc/vazara/copyright",
        "share/doc/vazara/changelog.Debian.gz",
        "share/doc/vazara-dev/copyright",
        "etc/vhfhost/vhfhost.toml",
        "share/bash-completion/completions/vhfhost",
    };
    // EXPECT instead of ASSERT lets one run name all the missing files. fs::exists follows
    // symbolic links, so a library link that points nowhere counts as missing too.
    for (const std::string& file : files) {
        EXPECT_TRUE(fs::exists(s_prefix / file)) << file;
    }
    if (vzinstall::kHasServiceUnit) {
        EXPECT_TRUE(fs::exists(s_prefix / "lib/systemd/system/vhfhost.service"));
        EXPECT_TRUE(fs::exists(s_prefix / "lib/sysusers.d/vhfhost.conf"));
    }
}

// The installed unit passes systemd's own checks and rates as hardened. The program it
// names is the moved tree's, so that verify finds it.
TEST_F(InstalledTree, ServiceUnitVerifiesAndIsHardened) {
    if (!vzinstall::kHasServiceUnit) {
        GTEST_SKIP() << "no service unit in this tree";
    }
    if (Shell("command -v systemd-analyze").status != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    std::ifstream in(s_prefix / "lib/systemd/system/vhfhost.service");
    // The empty braces make the default iterator that marks the end of the stream. A unit file
    // that cannot be opened yields an empty string, which the next line catches.
    std::string unit((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(unit.empty());
    EXPECT_THAT(unit, Not(HasSubstr("ExecStartPre")));
    EXPECT_THAT(unit, Not(HasSubstr("apps/vhfhost")));  // no pointer into the source tree
    const std::string program = (s_prefix / "bin/vhfhost").string();
    // Replaces the path but keeps the key and the arguments: "ExecStart=/usr/bin/vhfhost run x"
    // becomes "ExecStart=", the moved program and " run x". The space ending the pattern keeps it
    // from matching a configuration path such as /etc/vhfhost/vhfhost.toml.
    unit =
        std::regex_replace(unit, std::regex("(Exec[A-Za-z]*=)\\S*/vhfhost "), "$1" + program + " ");
    // The copy keeps the .service suffix, from which systemd takes the type of the unit.
    const fs::path copy = s_root / "vhfhost.service";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // systemd-analyze reads it.
    std::ofstream(copy) << unit;

    const Result verify = Shell("systemd-analyze verify --man=no " + Quote(copy));
    EXPECT_EQ(verify.status, 0) << verify.output;
    // A warning may leave the status at 0, so any printed line fails the test as well.
    EXPECT_EQ(verify.output, "");
    const Result security = Shell("systemd-analyze security --offline=yes " + Quote(copy));
    std::smatch level;
    // The rating is read from the text: "Overall exposure level for vhfhost.service: 1.8 OK" gives
    // 1.8, which passes the limit of 2.0, lower meaning less exposed. The match holds iterators
    // into security.output, so it must search that named string and not a temporary.
    ASSERT_TRUE(std::regex_search(security.output, level,
                                  std::regex("Overall exposure level for [^:]*: ([0-9.]+)")))
        << security.output;
    EXPECT_LE(std::stod(level[1].str()), 2.0) << security.output;
}

// A fresh installation's configuration names no channel: the service starts on it and
// waits for a reload instead of failing.
TEST_F(InstalledTree, ShippedConfigurationStartsAndWaits) {
    const std::string vhfhost = Quote(s_prefix / "bin/vhfhost");
    const std::string conf = Quote(s_prefix / "etc/vhfhost/vhfhost.toml");
    const Result check = Shell(vhfhost + " check " + conf);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_THAT(check.output, HasSubstr("no [[channel]] table"));
    // With --seconds the program ends by itself, so status 0 shows an orderly run with no channel
    // and not one cut short.
    const Result run = Shell(vhfhost + " run --no-store --seconds 0.2 " + conf);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("running 0 channel(s)"));
}

TEST_F(InstalledTree, ManualPageRendersWithoutWarnings) {
    const Result man = Shell("gzip -dc " + Quote(s_prefix / "share/man/man1/vhfhost.1.gz") +
                             " | groff -man -ww -z -Tutf8");
    EXPECT_EQ(man.status, 0) << man.output;
    // With -z groff prints no formatted page and with -ww it reports its warnings, so whatever
    // comes out is a complaint. The pipeline's status is that of groff, its last command.
    EXPECT_EQ(man.output, "");
}

TEST_F(InstalledTree, RunsFromWhereItWasMovedWithNoVariable) {
    const std::string vhfhost = Quote(s_prefix / "bin/vhfhost");
    // Removing VZ_MODULE_PATH leaves the program to find its module from its own place. In TZ the
    // sign is reversed, so CST-8 means eight hours ahead of UTC.
    const Result frames = Shell("env -u VZ_MODULE_PATH TZ=CST-8 " + vhfhost + " frames self1");
    ASSERT_EQ(frames.status, 0) << frames.output;
    // Only the first line is compared. If there is no newline, find gives npos and substr takes
    // the whole output.
    EXPECT_EQ(frames.output.substr(0, frames.output.find('\n')),
              "7E7E7E240101002A00BF5F4A5400000000005300C3D5AC4352000000AA43F0FFE17A5C410000BE02");

    const Result version = Shell("env -u VZ_MODULE_PATH " + vhfhost + " --version");
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_THAT(version.output, HasSubstr(vzinstall::kVersion));
}

TEST_F(InstalledTree, WithoutItsModuleSaysOnceWhereItLooked) {
    const fs::path partial = s_root / "partial";
    fs::create_directories(partial / "bin");
    fs::copy(s_prefix / "bin/vhfhost", partial / "bin/vhfhost");
    // copy_symlinks keeps the library links as links instead of copying the files behind them.
    fs::copy(Lib(), partial / vzinstall::kLibDir,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Taking away the module's folder alone leaves the host libraries in place, so the program
    // still starts and fails only when it loads the module.
    fs::remove_all(partial / vzinstall::kLibDir / "vazara");

    // Its stderr alone.
    const Result run = Shell("{ env -u VZ_MODULE_PATH " + Quote(partial / "bin/vhfhost") +
                             " frames self1 2>&1 >/dev/null; }");
    EXPECT_NE(run.status, 0);
    const std::string module = (partial / vzinstall::kLibDir / "vazara/libvazara.so").string();
    EXPECT_THAT(run.output, ::testing::StartsWith("vhfhost: cannot load module " + module + ": "));
    // First and last occurrence at the same position mean that the path is told exactly once; the
    // check before this one has shown that it is there.
    EXPECT_EQ(run.output.find(module), run.output.rfind(module)) << run.output;
}

// The program, the module and the host library resolve every library of the project
// inside the moved tree, through run paths relative to $ORIGIN.
TEST_F(InstalledTree, FindsItsLibrariesInsideTheMovedTree) {
    for (const fs::path& elf : {s_prefix / "bin/vhfhost", Lib() / "vazara/libvazara.so",
                                Lib() / ("libvzhost.so." + std::string(vzinstall::kSoVersion))}) {
        const Result runpath = Shell("readelf -d " + Quote(elf));
        ASSERT_EQ(runpath.status, 0) << runpath.output;
        // Every entry relative to $ORIGIN; an empty one would stand for the current folder.
        const std::size_t open = runpath.output.find("runpath: [");
        ASSERT_NE(open, std::string::npos) << runpath.output;
        // The 10 is the length of "runpath: [". getline drops an empty field at the very end, so
        // the added colon is what makes one visible: "$ORIGIN/../lib:" becomes "$ORIGIN/../lib::"
        // and yields an empty second entry, which fails below.
        std::istringstream entries(
            runpath.output.substr(open + 10, runpath.output.find(']', open) - open - 10) + ":");
        for (std::string entry; std::getline(entries, entry, ':');) {
            EXPECT_THAT(entry, ::testing::StartsWith("$ORIGIN")) << elf;
        }

        const Result ldd = Shell("ldd " + Quote(elf));
        ASSERT_EQ(ldd.status, 0) << ldd.output;
        EXPECT_THAT(ldd.output, Not(HasSubstr("not found"))) << elf;
        std::istringstream lines(ldd.output);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t arrow = line.find("=> ");
            // Skips libraries from outside the project, and lines without an arrow, which name no
            // resolved file.
            if (line.find("libvz") == std::string::npos || arrow == std::string::npos) {
                continue;
            }
            // From "libvzhost.so.3 => /t/bin/../lib/libvzhost.so.3 (0x7f00)" this cuts the path
            // between the arrow, three characters with its space, and the address.
            const std::string found = line.substr(arrow + 3, line.find(" (") - arrow - 3);
            // Run paths relative to $ORIGIN may leave parts such as bin/../lib in the path;
            // lexically_normal folds them by text alone, so that the folder can be compared with
            // Lib().
            EXPECT_EQ(fs::path(found).lexically_normal().parent_path(), Lib()) << line;
        }
    }
}

// Configures and builds the CMake project in `source` against the installed tree.
Result BuildAgainstTree(const fs::path& source, const fs::path& build, const fs::path& prefix) {
    // Quoted as one word because the whole list becomes the value of a CMake variable. It is
    // passed for executables and for modules, since callers build one of each.
    const std::string flags = Quote(vzinstall::kLinkFlags);
    Result configure =
        Shell(Quote(vzinstall::kCmake) + " -S " + Quote(source) + " -B " + Quote(build) + " -G " +
              Quote(vzinstall::kGenerator) + " -DCMAKE_PREFIX_PATH=" + Quote(prefix) +
              " -DCMAKE_CXX_COMPILER=" + Quote(vzinstall::kCxx) +
              " -DCMAKE_CXX_FLAGS=" + Quote(vzinstall::kCxxFlags) +
              " -DCMAKE_EXE_LINKER_FLAGS=" + flags + " -DCMAKE_MODULE_LINKER_FLAGS=" + flags);
    // A failed configuration is returned as it stands, so the caller's message shows CMake's own
    // output instead of that of a build that could not work.
    if (configure.status != 0) {
        return configure;
    }
    return Shell(Quote(vzinstall::kCmake) + " --build " + Quote(build));
}

TEST_F(InstalledTree, BuildsAProjectWithFindPackage) {
    const fs::path build = s_root / "consumer-cmake";
    const Result compile = BuildAgainstTree(vzinstall::kConsumerDir, build, s_prefix);
    ASSERT_EQ(compile.status, 0) << compile.output;
    const Result run = Shell(Quote(build / "consumer"));
    // Status 0 says more than that the program ran: its main returns 1 if the registry already
    // knows the type VHF.
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "7E 7E 7E\n");
}

// The far end of a TCP serial server on loopback: one connection, taken when it comes.
class LoopbackPeer {
public:
    // The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
    // back. If a step fails, m_port stays 0, which the test checks. Listening starts here, so a
    // connection that comes before Accept is queued.
    LoopbackPeer() : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
            return;
        }
        m_port = ntohs(addr.sin_port);
    }
    ~LoopbackPeer() {
        for (int fd : {m_listener, m_peer}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // A copy would close the same descriptors a second time.
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int Port() const { return m_port; }
    // Has to succeed before Send or Receive, because m_peer is -1 until then. Waiting in Readable
    // first keeps accept4 from blocking for ever when nobody connects.
    bool Accept() {
        if (!Readable(m_listener)) {
            return false;
        }
        m_peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return m_peer >= 0;
    }
    bool Send(const std::string& text) const {
        // MSG_NOSIGNAL turns a connection closed by the other side into a failed send instead of a
        // SIGPIPE that would end the test program. A partial send counts as failure too.
        return ::send(m_peer, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // What comes back, until `size` bytes came, the peer closed or nothing came for a
    // while.
    std::string Receive(std::size_t size) const {
        std::string got;
        while (got.size() < size && Readable(m_peer)) {
            char chunk[256];
            // Asks for no more than is still wanted: after "pi" of four bytes, the next call reads
            // at most two. The wait in Readable starts anew for each chunk.
            const ssize_t n = ::recv(m_peer, chunk, std::min(sizeof chunk, size - got.size()), 0);
            if (n <= 0) {
                break;
            }
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        // Waits up to ten seconds. A hang-up or an error also makes poll return above 0, so true
        // means only that the next call will not block; recv then tells data from an end.
        return ::poll(&p, 1, 10000) > 0;
    }

    int m_listener;
    int m_peer = -1;
    int m_port = 0;
};

// A module of another channel type, built against the installed tree and nothing else,
// runs through `vhfhost run`: its channel is made by the factory it registered, gets its
// port from the configuration, and its message lines reach the log.
TEST_F(InstalledTree, RunsAChannelOfAModuleBuiltAgainstIt) {
    const fs::path build = s_root / "echo-module";
    const Result compile = BuildAgainstTree(vzinstall::kEchoModuleDir, build, s_prefix);
    ASSERT_EQ(compile.status, 0) << compile.output;

    LoopbackPeer peer;
    ASSERT_GT(peer.Port(), 0);
    const fs::path config = s_root / "echo.toml";
    // Port() is known only now, so the configuration is written after the peer listens and before
    // the program starts.
    std::ofstream(config) << "[[channel]]\nnumber = 1\ntype = \"ECHO\"\nport = \"tcp://127.0.0.1:"
                          << peer.Port() << "\"\nparam = \"its own text\"\n";
    vztest::VhfhostProcess host(
        {"run", config.string(), "--no-store", "--module", (build / "libecho.so").string()},
        {{"TZ", "CST-8"}}, "", (s_prefix / "bin/vhfhost").string());
    ASSERT_TRUE(host.Started());
    // The connection is made by the channel when it opens its port, so accepting it shows that the
    // configured address reached the module.
    ASSERT_TRUE(peer.Accept()) << host.StderrText();
    ASSERT_TRUE(peer.Send("ping"));
    EXPECT_EQ(peer.Receive(4), "ping");
    EXPECT_TRUE(host.WaitStderr([](const std::string& line) {
        // Only the two ends of the line are compared; what the log puts between them is left open.
        return line.starts_with("[ch 1] ") && line.ends_with(" echoed 4 bytes");
    })) << host.StderrText();
    EXPECT_EQ(host.Stop(), 0) << host.StderrText();

    // A type the module does not register stops the start with one line naming the key.
    std::ofstream(config) << "[[channel]]\nnumber = 1\nport = \"tcp://127.0.0.1:1\"\n";
    vztest::VhfhostProcess wrong(
        {"run", config.string(), "--no-store", "--module", (build / "libecho.so").string()},
        {{"TZ", "CST-8"}}, "", (s_prefix / "bin/vhfhost").string());
    // Wait and not Stop: the program has to end by itself.
    EXPECT_EQ(wrong.Wait(), 78);
    EXPECT_THAT(wrong.StderrText(),
                HasSubstr(config.string() + ":1: channel[0].type: VHF is not a channel type of " +
                          (build / "libecho.so").string() + " (it has ECHO)"));
}

TEST_F(InstalledTree, BuildsAProgramWithPkgConfig) {
    const std::string pcPath = "PKG_CONFIG_PATH=" + Quote(Lib() / "pkgconfig");
    const Result flags = Shell(pcPath + " pkg-config --cflags --libs vazara");
    ASSERT_EQ(flags.status, 0) << flags.output;
    const std::size_t include = flags.output.find("-I");
    ASSERT_NE(include, std::string::npos) << flags.output;
    // From "-I/p/include/vazara -L/p/lib" this takes what follows the two characters of "-I", up
    // to the next space.
    const std::string dir =
        flags.output.substr(include + 2, flags.output.find(' ', include) - include - 2);
    // The path must lie in the moved tree, so the .pc file may not carry the prefix of the first
    // installation.
    EXPECT_EQ(fs::path(dir).lexically_normal(), s_prefix / "include/vazara") << flags.output;

    const fs::path program = s_root / "consumer-pc";
    // The flags and the $(...) are left unquoted so that the shell splits them into separate
    // arguments; paths are quoted.
    const Result compile =
        Shell(Quote(vzinstall::kCxx) + " -std=c++20 " + vzinstall::kCxxFlags + " " +
              vzinstall::kLinkFlags + " " + Quote(fs::path(vzinstall::kConsumerDir) / "main.cpp") +
              " -o " + Quote(program) + " $(" + pcPath + " pkg-config --cflags --libs vazara)");
    ASSERT_EQ(compile.status, 0) << compile.output;
    // Points the loader at the moved tree's libraries, so the run does not depend on a run path in
    // the linked program.
    const Result run = Shell("LD_LIBRARY_PATH=" + Quote(Lib()) + " " + Quote(program));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "7E 7E 7E\n");
}

}  // namespace
