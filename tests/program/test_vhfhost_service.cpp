// `vhfhost run` as a service: started whatever the hardware state, stopped and reloaded
// by signals, its statuses, its command line, its stdin, and what it tells systemd (a
// notify socket the test listens on) and the journal. Every case drives the program.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "RunFixture.h"
#include "VhfhostProcess.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vztest::FromHex;
using vztest::Pty;
using vztest::TempConfig;
using vztest::VhfhostProcess;

// The frame is 40 bytes, written here as upper-case hex. The same string serves twice: FromHex
// turns it into the bytes the radio sends, and the text itself is compared with the hex field of
// the program's output line.
const char* const kSelf1Station1 =
    "7E7E7E240101002A00BF5F4A5400000000005300C3D5AC4352000000AA43F0FFE17A5C410000BE02";
const char* const kAckModi = "ST 12345678 ZJ1 0100 ioNN";

std::string Channel(int number, const std::string& port, const std::string& extra = "") {
    return "[[channel]]\nnumber = " + std::to_string(number) + "\nport = \"" + port + "\"\n" +
           extra + "\n";
}

// This and the next two helpers make predicates for the line waits. Each lambda holds its own copy
// of the string, so it stays valid after a temporary argument such as a concatenated path is gone.
auto Line(const std::string& whole) {
    return [whole](const std::string& l) { return l == whole; };
}
// Searching backwards from position 0 can only match at the start, so this is a prefix test that
// doesn't scan the rest of the line.
auto Begins(const std::string& start) {
    return [start](const std::string& l) { return l.rfind(start, 0) == 0; };
}
auto Holds(const std::string& part) {
    return [part](const std::string& l) { return l.find(part) != std::string::npos; };
}

// Counts lines by prefix and not by equality, for checks that a message came exactly once whatever
// follows its fixed beginning.
int Count(const VhfhostProcess::Lines& lines, const std::string& start) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), Begins(start)));
}

// Waits for the frame line of channel `channel` whose hex is `hex`.
bool WaitFrame(VhfhostProcess& host, int channel, const std::string& hex) {
    return host
        .WaitStdout([&](const std::string& line) {
            // Only lines that open with a brace go to the parser. nlohmann::json::parse throws on
            // other text, which would end the test with an exception instead of letting the wait
            // go on to the next line.
            if (line.empty() || line.front() != '{') {
                return false;
            }
            const nlohmann::json j = nlohmann::json::parse(line);
            // The defaults let JSON lines of other kinds pass by: a line without a channel gives 0
            // and one without hex gives an empty string, neither of which a caller asks for.
            return j.value("channel", 0) == channel && j.value("hex", "") == hex;
        })
        .has_value();
}

// Gives the expected hex field for a frame sent as plain text, so that text frames and binary
// frames can both be checked with WaitFrame.
std::string TextHex(const std::string& text) {
    return vztest::PlainHex(vztest::ToBytes(text));
}

// A directory in /tmp for device links and FIFOs, removed with what it holds.
class TempDir {
public:
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // local array and not a pointer to a literal.
    TempDir() {
        char name[] = "/tmp/vhfhost-dir-XXXXXX";
        m_path = mkdtemp(name) != nullptr ? name : "";
    }
    // rmdir removes only an empty directory, so each file that may appear in it must have been
    // named through File() first. A name whose file was never created only makes unlink fail,
    // which is ignored. For a symlink, unlink takes away the link and leaves its target alone.
    ~TempDir() {
        for (const std::string& f : m_files) {
            unlink(f.c_str());
        }
        rmdir(m_path.c_str());
    }
    // Creates nothing: it builds the path and records it for removal. A test can therefore ask for
    // the path of a device that is to be missing and make the link or FIFO later, or never.
    std::string File(const std::string& name) {
        m_files.push_back(m_path + "/" + name);
        return m_files.back();
    }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

// Plugging in a device is played by a symlink: channel 2 is given a path in a temporary directory
// where nothing exists, and the link to a second pseudo-terminal is made only after the failure
// has been reported. Channel 1 must decode frames meanwhile, so one missing device doesn't hold up
// the others.
TEST(VhfhostService, MissingDeviceStartsDownIsReportedOnceAndComesUpWhenPlugged) {
    Pty radio;
    Pty later;
    TempDir dir;
    const std::string missing = dir.File("ttyUSB7");
    // The param word is misspelled on purpose. It should give a warning while the channel still
    // runs, as the frame on channel 1 shows further down.
    TempConfig config(Channel(1, radio.Path(), "param = \"SLP:3\"") + Channel(2, missing));
    VhfhostProcess host({"run", config.Path(), "--reopen-ms", "20"});
    ASSERT_TRUE(host.WaitStderr(Begins("vhfhost: running 2 channel(s)"))) << host.StderrText();
    EXPECT_TRUE(host.WaitStderr(
        Holds("warning: " + config.Path() + ":4: channel[0].param: unknown word \"SLP:3\"")));
    ASSERT_TRUE(host.WaitStderr(
        Line("[ch 2] port 0,2,1 cannot open " + missing + ": No such file or directory")))
        << host.StderrText();

    radio.Write(kAckModi);
    EXPECT_TRUE(WaitFrame(host, 1, TextHex(kAckModi))) << host.StderrText();
    // Tried again and again with the back-off (at most 320 ms apart), reported once.
    int seen = 0;
    // The wait is expected to run out. The predicate also counts the report already seen above, so
    // seen reaches 1 for that one and only a second report would make it true. With tries at most
    // 320 ms apart, 700 ms leaves room for at least two more of them.
    EXPECT_FALSE(host.WaitStderr(
        [&](const std::string& l) { return Begins("[ch 2] port 0,2,1 ")(l) && ++seen > 1; },
        std::chrono::milliseconds(700)))
        << host.StderrText();

    // From here the configured path leads to a working terminal, so the next retry succeeds
    // without a reload or a signal.
    ASSERT_EQ(symlink(later.Path().c_str(), missing.c_str()), 0);
    // Never open before: "opened", not "open again".
    EXPECT_TRUE(host.WaitStderr(Line("[ch 2] port 0,2,1 " + missing + " opened")))
        << host.StderrText();
    later.Write(FromHex(kSelf1Station1));
    EXPECT_TRUE(WaitFrame(host, 2, kSelf1Station1)) << host.StderrText();
    EXPECT_EQ(host.Stop(), 0) << host.StderrText();
}

// Each path here would cost a naive reader dearly: /dev/zero never ends, opening a FIFO for
// reading blocks until a writer comes, and the large files take time and memory to parse. The
// program has to judge the file before it reads it, and run and check must give the same answer.
TEST(VhfhostService, ConfigurationThatIsNoPlainFileOrTooLargeIsRefusedAtOnce) {
    TempDir dir;
    const std::string fifo = dir.File("fifo.toml");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string comments;
    // 10u << 20 is 10485760 bytes, well over the limit of 4 MiB (4194304 bytes), though the
    // content is nothing but valid comments.
    while (comments.size() < 10u << 20) {
        comments += "# a comment line that makes the file large, repeated to ten megabytes\n";
    }
    std::string tables;
    // Each table is 8 bytes, so 560000 of them make 4480000 bytes, just above 4194304. This file
    // is close to the limit but would cost far more to parse than comments do.
    for (int i = 0; i < 560000; ++i) {
        tables += "[[rtu]]\n";
    }
    const TempConfig large(comments);
    const TempConfig many(tables);
    const struct {
        std::string path;
        const char* error;
    } cases[] = {
        {"/dev/zero", "/dev/zero: not a regular file"},
        {fifo, ": not a regular file"},
        {"/tmp", "/tmp: is a directory, not a configuration file"},
        {large.Path(), ": larger than 4 MiB, not a configuration file"},
        {many.Path(), ": larger than 4 MiB, not a configuration file"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"run", "check"}) {
            VhfhostProcess host({command, c.path});
            // 78 is EX_CONFIG in sysexits.h, the status these tests expect for a configuration
            // that can't be used.
            EXPECT_EQ(host.Wait(), 78) << c.path << " " << command;
            // This has to be an ASSERT, since the next lines index the first element, which
            // doesn't exist in an empty list.
            ASSERT_FALSE(host.StderrLines().empty()) << c.path;
            EXPECT_THAT(host.StderrLines()[0], StartsWith("vhfhost: " + c.path)) << c.path;
            EXPECT_THAT(host.StderrLines()[0], HasSubstr(c.error)) << c.path;
        }
    }
}

// The second signal is sent either straight after the first, when both may be pending together, or
// once the shutdown has been announced. Two equal standard signals can merge into one while
// pending, so only the cases that wait for the announcement are sure to deliver the same signal
// twice.
TEST(VhfhostService, SecondStopSignalDuringShutdownIsIgnored) {
    const struct {
        int first;
        int second;
        bool afterStopping;  // the second once the program says it is stopping
    } cases[] = {
        {SIGINT, SIGINT, false}, {SIGINT, SIGTERM, false}, {SIGTERM, SIGINT, false},
        {SIGINT, SIGINT, true},  {SIGINT, SIGTERM, true},
    };
    Pty radio;
    TempConfig config(Channel(1, radio.Path()));
    for (const auto& c : cases) {
        VhfhostProcess host({"run", config.Path()});
        ASSERT_TRUE(host.WaitStderr(Begins("vhfhost: running"))) << host.StderrText();
        host.Signal(c.first);
        if (c.afterStopping) {
            EXPECT_TRUE(host.WaitStderr(Begins("vhfhost: stopping on ")));
        }
        host.Signal(c.second);
        // A status of 0 means the program ended by itself. Had the second signal taken its default
        // action, the process would have been killed by it instead.
        EXPECT_EQ(host.Wait(), 0) << c.first << " " << c.second << "\n" << host.StderrText();
        EXPECT_EQ(Count(host.StderrLines(), "vhfhost: stopping on "), 1) << host.StderrText();
    }
}

// Waits until the process's main thread blocks every signal the program handles, which it
// does first thing in main(); true once it does.
bool WaitHandledSignalsBlocked(pid_t pid) {
    // In the SigBlk mask signal n is bit n - 1. With the usual Linux numbers SIGHUP 1, SIGINT 2,
    // SIGUSR1 10 and SIGTERM 15, the mask is 0x1 + 0x2 + 0x200 + 0x4000 = 0x4203.
    constexpr unsigned long long kHandled = (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1)) |
                                            (1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGTERM - 1));
    const auto deadline = std::chrono::steady_clock::now() + VhfhostProcess::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // The file is opened anew on each round, because the kernel produces its text at reading
        // time and a stream kept open would not show the later mask. If it can't be opened, the
        // inner loop doesn't run and the deadline ends the wait.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // The label is 7 characters long, and stoull skips the white space after it before
            // reading the hex digits. Comparing with the whole mask requires all four signals to
            // be blocked, where a test for non-zero would accept one.
            if (line.rfind("SigBlk:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) & kHandled) == kHandled) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Matches the raw text, so it relies on status being the first key of the object and on there
// being no spaces after the colon.
bool IsStatusLine(const std::string& line) {
    return line.rfind("{\"status\":\"channel\"", 0) == 0;
}

// A run (from a file, frames on a pty) or the demo, printing frames to stdout: the
// stage's stdout thread runs while the signals come.
struct SignalTarget {
    const char* name;
    bool demo;
};
constexpr SignalTarget kSignalTargets[] = {{"run", false}, {"demo", true}};

std::vector<std::string> SignalArgs(const SignalTarget& target, const TempConfig& config) {
    // The demo gets a run time of 600 seconds so that it can't end by itself before the test stops
    // it. It takes no configuration path, which is why a SIGHUP has nothing to reload there.
    if (target.demo) {
        return {"demo", "--seconds", "600", "--no-store"};
    }
    return {"run", config.Path(), "--no-store"};
}

// The line that says the channels run.
auto Running(const SignalTarget& target) {
    return Begins(target.demo ? "vhfhost: demo: " : "vhfhost: running ");
}

// A frame printed now: the radio sends one on a run; the demo's channels make their own.
bool NextFrame(const SignalTarget& target, VhfhostProcess& host, Pty& radio) {
    if (target.demo) {
        // The wait goes over the lines from the first one on, so n counts the old lines again and
        // only a later one can match. With 3 lines seen, they give n = 1, 2 and 3, and the fourth
        // is the first to pass n > 3. The lambda is mutable because n lives in its own capture.
        const std::size_t seen = host.StdoutLines().size();
        return host
            .WaitStdout([&, n = std::size_t{0}](const std::string&) mutable { return ++n > seen; })
            .has_value();
    }
    radio.Write(FromHex(kSelf1Station1));
    const std::size_t seen = host.StdoutLines().size();
    // Besides being new, the line must hold the frame just sent. Frames of the same content from
    // earlier calls are skipped by the count.
    return host
        .WaitStdout([&, n = std::size_t{0}](const std::string& line) mutable {
            return ++n > seen && line.find(kSelf1Station1) != std::string::npos;
        })
        .has_value();
}

// Frames are checked before and after each signal, so a signal that stalls or kills the output
// thread shows up at the step that caused it.
TEST(VhfhostService, StatusReloadAndStopSignalsWhileFramesGoToStdout) {
    for (const SignalTarget& target : kSignalTargets) {
        SCOPED_TRACE(target.name);
        Pty radio;
        TempConfig config(Channel(1, radio.Path()));
        VhfhostProcess host(SignalArgs(target, config));
        ASSERT_TRUE(host.WaitStderr(Running(target))) << host.StderrText();
        ASSERT_TRUE(NextFrame(target, host, radio)) << host.StderrText();

        host.Signal(SIGUSR1);
        ASSERT_TRUE(host.WaitStderr(IsStatusLine)) << host.StderrText();
        ASSERT_TRUE(NextFrame(target, host, radio)) << host.StderrText();

        // A reload for a run; the demo has no file and runs on.
        host.Signal(SIGHUP);
        if (!target.demo) {
            EXPECT_TRUE(host.WaitStderr(Begins("vhfhost: reloaded "))) << host.StderrText();
        }
        // For the demo this second status request is the proof that SIGHUP did no harm: the
        // signal's default action is to end the process, and then no second status line would
        // come.
        host.Signal(SIGUSR1);
        // The status line from the first SIGUSR1 is counted again, so the line wanted is the
        // second one. The runs have a single channel, so one request gives one such line there.
        ASSERT_TRUE(host.WaitStderr([seen = 0](const std::string& line) mutable {
            return IsStatusLine(line) && ++seen == 2;
        })) << host.StderrText();
        ASSERT_TRUE(NextFrame(target, host, radio)) << host.StderrText();

        EXPECT_EQ(host.Stop(SIGTERM), 0) << host.StderrText();
        EXPECT_TRUE(host.WaitStderr(
            Begins(target.demo ? "vhfhost: demo summary" : "vhfhost: stopping on SIGTERM")))
            << host.StderrText();
    }
}

TEST(VhfhostService, ASignalRightAfterStartIsHeldUntilTheRunHandlesIt) {
    for (const SignalTarget& target : kSignalTargets) {
        for (const int signal : {SIGTERM, SIGHUP, SIGUSR1}) {
            SCOPED_TRACE(std::string(target.name) + " " + strsignal(signal));
            Pty radio;
            TempConfig config(Channel(1, radio.Path()));
            VhfhostProcess host(SignalArgs(target, config));
            // The signal may only be sent once the mask is in place. Before that it would take its
            // default action and kill the process. Afterwards it stays pending until the program
            // is ready to take it.
            ASSERT_TRUE(WaitHandledSignalsBlocked(host.Pid())) << host.StderrText();
            host.Signal(signal);
            // A stop this early may come before the channels run, so the case asks only for a
            // normal exit and not for the running line.
            if (signal == SIGTERM) {
                EXPECT_EQ(host.Wait(), 0) << host.StderrText();
                continue;
            }
            ASSERT_TRUE(host.WaitStderr(Running(target))) << host.StderrText();
            // SIGUSR1 has to give its status line and SIGHUP its reload on a run. For SIGHUP on
            // the demo there is no line to wait for, and the frame check below shows that it runs
            // on.
            if (signal == SIGUSR1) {
                EXPECT_TRUE(host.WaitStderr(IsStatusLine)) << host.StderrText();
            } else if (!target.demo) {
                EXPECT_TRUE(host.WaitStderr(Begins("vhfhost: reloaded "))) << host.StderrText();
            }
            EXPECT_TRUE(NextFrame(target, host, radio)) << host.StderrText();
            EXPECT_EQ(host.Stop(SIGTERM), 0) << host.StderrText();
        }
    }
}

// Three reloads follow one another on the same process, each building on the configuration the
// last one left: channels added, then one removed and one restarted, then a file that is refused.
TEST(VhfhostService, SighupAppliesAddedRemovedAndChangedChannelsWhileTheRestRun) {
    Pty one;
    Pty two;
    const std::string rtu = "[[rtu]]\nnumber = 7\nchannel = 1\n";
    TempConfig config(Channel(1, one.Path()) + rtu);
    VhfhostProcess host({"run", config.Path()});
    ASSERT_TRUE(host.WaitStderr(Begins("vhfhost: running 1 channel(s)"))) << host.StderrText();

    // Half a frame on channel 1 before the reload, the rest after: channel 1 runs on
    // with its receive buffer.
    const vztest::Bytes frame = FromHex(kSelf1Station1);
    one.Write(vztest::Bytes(frame.begin(), frame.begin() + 20));
    // The reload must not overtake the bytes. Waiting until the channel reports 20 received bytes
    // makes sure that the first half of the 40-byte frame is in its buffer when the signal is
    // sent.
    ASSERT_TRUE(vztest::WaitChannelStatus(host, 1, [](const nlohmann::json& s) {
        return s["rx_bytes"] == 20;
    })) << host.StderrText();
    config.Rewrite(Channel(1, one.Path()) + Channel(2, two.Path()) + rtu);
    host.Signal(SIGHUP);
    ASSERT_TRUE(host.WaitStderr(Line("vhfhost: reloaded " + config.Path() +
                                     ": 1 channel(s) added, 0 removed, 0 restarted, 1 running on")))
        << host.StderrText();
    // The second half alone is no complete frame, so it decodes only if channel 1 kept its buffer.
    // A channel restarted by the reload would have lost the first 20 bytes.
    one.Write(vztest::Bytes(frame.begin() + 20, frame.end()));
    EXPECT_TRUE(WaitFrame(host, 1, kSelf1Station1)) << host.StderrText();
    two.Write(kAckModi);
    EXPECT_TRUE(WaitFrame(host, 2, TextHex(kAckModi))) << host.StderrText();

    // Channel 1 goes, channel 2 changes (its name), RTU 7 moves to channel 2.
    config.Rewrite(Channel(2, two.Path(), "name = \"RIVER\"") +
                   "[[rtu]]\nnumber = 7\nchannel = 2\n");
    host.Signal(SIGHUP);
    ASSERT_TRUE(host.WaitStderr(Line("vhfhost: reloaded " + config.Path() +
                                     ": 0 channel(s) added, 1 removed, 1 restarted, 0 running on")))
        << host.StderrText();
    host.Write("send 7 C4\n");
    EXPECT_TRUE(host.WaitStderr([](const std::string& l) {
        return l.find("vhfhost: stdin: command ") == 0 &&
               l.find(" for RTU 7 on channel 2: queued") != std::string::npos;
    })) << host.StderrText();

    // An invalid file is reported and the running configuration stays.
    config.Rewrite(Channel(2, two.Path(), "baud = 12345"));
    host.Signal(SIGHUP);
    EXPECT_TRUE(host.WaitStderr(Line("vhfhost: " + config.Path() +
                                     ":4: channel[0].baud: 12345 is not a standard baud rate (50 "
                                     "to 4000000)")))
        << host.StderrText();
    EXPECT_TRUE(host.WaitStderr(
        Line("vhfhost: the new configuration is not valid; the running one stays")));
    // Channel 2 must still decode frames after the refused file, so the check covers the running
    // channel and not just the message.
    two.Write(FromHex(kSelf1Station1));
    EXPECT_TRUE(WaitFrame(host, 2, kSelf1Station1)) << host.StderrText();
    EXPECT_EQ(host.Stop(), 0) << host.StderrText();
}

TEST(VhfhostService, ReloadLineNamesChangedSectionsThatTakeARestart) {
    Pty radio;
    TempDir dir;
    const std::string first = dir.File("first.db");
    const std::string second = dir.File("second.db");
    // SQLite may leave side files next to a database, named after it with -wal and -shm.
    // Registering them lets the directory be emptied and removed at the end. The names are taken
    // from the part after the last slash, because File() adds the directory itself.
    for (const std::string& db : {first, second}) {
        dir.File(db.substr(db.rfind('/') + 1) + "-wal");
        dir.File(db.substr(db.rfind('/') + 1) + "-shm");
    }
    const std::string channel = Channel(1, radio.Path());
    TempConfig config(channel + "[store]\npath = \"" + first + "\"\n");
    VhfhostProcess host({"run", config.Path()});
    ASSERT_TRUE(host.WaitStderr(Begins("vhfhost: running 1 channel(s)"))) << host.StderrText();
    const std::string reloaded = "vhfhost: reloaded " + config.Path() +
                                 ": 0 channel(s) added, 0 removed, 0 restarted, 1 "
                                 "running on";
    // Each file is compared with the one loaded before it, not with the one the program started
    // from. The second case still names second.db while the start used first.db, and yet nothing
    // may be reported. The three expected lines all differ, so a line left from an earlier reload
    // can't satisfy a later case.
    const struct {
        std::string file;
        std::string says;  // after the counts
    } cases[] = {
        {channel + "[store]\npath = \"" + second + "\"\n[http]\nlisten = \"127.0.0.1:0\"\n",
         "; [store], [http] changed and take a restart"},
        // The same sections written elsewhere in the file: nothing changed.
        {"[http]\nlisten = \"127.0.0.1:0\"\n[store]\npath = \"" + second + "\"\n" + channel, ""},
        {channel + "[store]\npath = \"" + second + "\"\n[http]\nlisten = \"127.0.0.1:0\"\n" +
             "[mqtt]\nurl = \"mqtt://127.0.0.1:1\"\n",
         "; [mqtt] changed and takes a restart"},
    };
    for (const auto& c : cases) {
        config.Rewrite(c.file);
        host.Signal(SIGHUP);
        EXPECT_TRUE(host.WaitStderr(Line(reloaded + c.says))) << c.says << "\n"
                                                              << host.StderrText();
    }
    EXPECT_EQ(host.Stop(), 0) << host.StderrText();
}

TEST(VhfhostService, ClosedStdoutEndsTheRunWithStatus74AndSaysHowManyFramesReachedIt) {
    Pty radio;
    TempConfig config(Channel(1, radio.Path()));
    VhfhostProcess host({"run", config.Path()});
    ASSERT_TRUE(host.WaitStderr(Begins("vhfhost: running"))) << host.StderrText();
    radio.Write(kAckModi);
    // The first frame has to be seen on stdout before the pipe is closed. Otherwise it might be
    // lost as well, and the final count of 1 of 2 would not hold.
    ASSERT_TRUE(WaitFrame(host, 1, TextHex(kAckModi))) << host.StderrText();
    host.CloseStdout();  // as `| head -1` does
    radio.Write(FromHex(kSelf1Station1));
    // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default. Status
    // 74, EX_IOERR in sysexits.h, together with the closing message shows that the program handled
    // the failed write itself.
    EXPECT_EQ(host.Wait(), 74) << host.StderrText();
    EXPECT_THAT(host.StderrLines(),
                ::testing::Contains("vhfhost: stdout broke (Broken pipe): 1 of 2 decoded "
                                    "frame(s) reached it"));
}

// Status 64 is EX_USAGE in sysexits.h. The cases keep three kinds of bad number apart: text that
// is no number, such as nan or inf, a real number where a whole one is needed, such as 1e3, and a
// number outside its range.
TEST(VhfhostService, CommandLineErrorsGiveStatus64AndOneShortLine) {
    Pty radio;
    TempConfig config(Channel(1, radio.Path()));
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "A subcommand is required"},
        {{"launch"},
         "vhfhost: no subcommand \"launch\" (demo, run, query, check, frames, send, "
         "status, help)"},
        {{"help", "launch"}, "vhfhost: no subcommand \"launch\""},
        {{"run"}, "config is required"},
        {{"run", config.Path(), "--bogus"}, "--bogus"},
        {{"run", config.Path(), "--seconds", "1e10"}, "1e10 is out of range (0 to 31622400)"},
        {{"run", config.Path(), "--seconds", "nan"}, "\"nan\" is not a number"},
        {{"run", config.Path(), "--seconds", "-1"}, "-1 is out of range"},
        {{"run", config.Path(), "--clock-factor", "inf"}, "\"inf\" is not a number"},
        {{"run", config.Path(), "--reopen-ms", "0"}, "0 is out of range (1 to 3600000)"},
        {{"run", config.Path(), "--reopen-ms", "1e3"}, "\"1e3\" is not a whole number"},
        {{"run", config.Path(), "--reopen-ms", std::string(300, '9')}, "is out of range"},
        {{"demo", "--seconds", "0"}, "0 is out of range (above 0"},
        {{"run", config.Path(), "--format", "xml"}, "xml"},
        // query takes only its own options
        {{"query", "x.db", "--http", "8080"}, "--http"},
        {{"query", "x.db", "--module", "m.so"}, "--module"},
        {{"frames", "selfish"}, "unknown generator \"selfish\""},
        {{"frames", "self", "--at", "yesterday"}, "--at \"yesterday\""},
        {{"frames", "self", "--calls", "-2"}, "-2 is out of range"},
        {{"check"}, "config is required"},
    };
    for (const auto& c : cases) {
        const std::string name = ::testing::PrintToString(c.args);
        VhfhostProcess host(c.args);
        EXPECT_EQ(host.Wait(), 64) << name << "\n" << host.StderrText();
        EXPECT_THAT(host.StderrText(), HasSubstr(c.error)) << name;
        EXPECT_THAT(host.StderrText(), StartsWith("vhfhost: ")) << name;
        EXPECT_TRUE(host.StdoutLines().empty()) << name;
        // The bound also covers the value of 300 nines: a message that quoted it in full would be
        // longer than 240 characters, so long input has to be cut or left out.
        for (const std::string& line : host.StderrLines()) {
            EXPECT_LT(line.size(), 240u) << name;
        }
    }
}

TEST(VhfhostService, VersionAndEachSubcommandsHelpListEveryOptionItTakes) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"run", "--version"}, {"frames", "--version"}}) {
        VhfhostProcess version(args);
        EXPECT_EQ(version.Wait(), 0) << args.front();
        // ElementsAre allows exactly one line, so the version output may not be mixed with
        // anything else, also when the option follows a subcommand.
        EXPECT_THAT(version.StdoutLines(), ::testing::ElementsAre(StartsWith("vhfhost 0.")));
    }
    // `help` alone lists the subcommands; `help SUBCOMMAND` is that subcommand's --help.
    VhfhostProcess help({"help"});
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_THAT(help.StdoutLines(), ::testing::Contains(StartsWith("Usage: vhfhost ")));
    VhfhostProcess helpRun({"help", "run"});
    VhfhostProcess runHelp({"run", "--help"});
    EXPECT_EQ(helpRun.Wait(), 0);
    EXPECT_EQ(runHelp.Wait(), 0);
    EXPECT_EQ(helpRun.StdoutLines(), runHelp.StdoutLines());

    const struct {
        const char* command;
        std::vector<std::string> options;
    } cases[] = {
        {"demo", {"--module", "--format", "-q,--quiet", "--seconds", "--clock-factor"}},
        {"run",
         {"config", "--module", "--format", "-q,--quiet", "--seconds", "--clock-factor",
          "--reopen-ms"}},
        {"check", {"config"}},
        {"frames", {"generator", "--module", "--calls", "--at", "--channel"}},
    };
    for (const auto& c : cases) {
        VhfhostProcess host({c.command, "--help"});
        EXPECT_EQ(host.Wait(), 0) << c.command;
        std::string text;
        for (const std::string& line : host.StdoutLines()) {
            text += line + "\n";
        }
        // The two spaces tie the match to text set off like an entry in the option list. An option
        // mentioned in a sentence after a single space doesn't count.
        for (const std::string& option : c.options) {
            EXPECT_THAT(text, HasSubstr("  " + option)) << c.command << "\n" << text;
        }
    }
}

// What the line buffer holds is bounded in the console's unit test (VhfhostConsole); here
// the program refuses the line once and goes on taking commands.
TEST(VhfhostService, OverlongStdinLinesAreRefusedOnceAndTheConsoleGoesOn) {
    Pty radio;
    TempConfig config(Channel(1, radio.Path()));
    const std::string refused = "vhfhost: stdin: line longer than 65536 bytes, ignored";
    {
        VhfhostProcess host({"run", config.Path()});
        ASSERT_TRUE(host.WaitStderr(Begins("vhfhost: running"))) << host.StderrText();
        const std::string chunk(1 << 20, 'x');
        // 64 chunks of 1048576 bytes make 67108864 bytes, 1024 times the limit of 65536. A program
        // that repeated its refusal for each full buffer would fail the count below.
        for (int i = 0; i < 64; ++i) {  // a 64 MiB line
            host.Write(chunk);
        }
        // The first newline ends the overlong line, and help is then a line of its own. If the end
        // of the refused line were missed, the command would be swallowed with it.
        host.Write("\nhelp\n");
        EXPECT_TRUE(host.WaitStderr(Begins("vhfhost: commands: "))) << host.StderrText();
        EXPECT_EQ(Count(host.StderrLines(), refused), 1);
        // The refused text must not be echoed: a message quoting even a small part of it would
        // break this bound.
        for (const std::string& line : host.StderrLines()) {
            EXPECT_LT(line.size(), 200u);
        }
        host.Write("quit\n");
        EXPECT_EQ(host.Wait(), 0) << host.StderrText();
    }
    {
        // With /dev/zero as stdin no newline ever comes, so the refusal has to be given when the
        // limit is passed and can't wait for the end of the line.
        VhfhostProcess host({"run", config.Path()}, {{"TZ", "CST-8"}}, "/dev/zero");
        ASSERT_TRUE(host.WaitStderr(Line(refused))) << host.StderrText();
        // Still serving while the line never ends: a status line on SIGUSR1.
        host.Signal(SIGUSR1);
        EXPECT_TRUE(host.WaitStderr(Begins("{\"status\":\"channel\""))) << host.StderrText();
        EXPECT_EQ(host.Stop(), 0) << host.StderrText();
        EXPECT_EQ(Count(host.StderrLines(), refused), 1);
    }
}

TEST(VhfhostService, ControlBytesInStdinLinesAreShownEscaped) {
    Pty radio;
    // A command lives one retry interval: a long one, so that on a slow machine the fast
    // clock cannot let it expire before it is written.
    TempConfig config(Channel(1, radio.Path(), "retry_minutes = 600") + "[[rtu]]\nnumber = 7\n");
    VhfhostProcess host({"run", config.Path(), "--clock-factor", "50"});
    ASSERT_TRUE(host.WaitStderr(Begins("vhfhost: running"))) << host.StderrText();
    // The two lines take different ways to stderr: this one comes back inside the message about an
    // unknown command, the next one as the title in channel 1's command line. Both have to be
    // escaped.
    host.Write("\x1b[2Jfly\n");
    host.Write("send 7 A1 title\x1b]0;owned\x07\x7f\n");
    EXPECT_TRUE(host.WaitStderr(Begins("vhfhost: stdin: unknown command \"\\x1B[2Jfly\"")))
        << host.StderrText();
    EXPECT_TRUE(host.WaitStderr(Line("[ch 1] command 2,7,2 title\\x1B]0;owned\\x07\\x7F")))
        << host.StderrText();
    EXPECT_EQ(host.Stop(), 0);
    // Looks through the whole of stderr and not just the two expected lines, so a raw control byte
    // printed anywhere else fails the test as well.
    EXPECT_EQ(host.StderrText().find('\x1b'), std::string::npos);
    EXPECT_EQ(host.StderrText().find('\x07'), std::string::npos);
}

TEST(VhfhostService, CheckValidatesWithoutOpeningADeviceAndListsEveryProblem) {
    // The device path doesn't exist, yet the file must be found valid, which shows that check
    // opens no port. Problems that leave the channels usable count as warnings and keep status 0.
    TempConfig good(Channel(1, "/nonexistent/ttyUSB7", "param = \"SLEEP:0 TEST BOGUS\"") +
                    Channel(2, "tcp://127.0.0.1:4001", "protocols = [\"RAW\"]"));
    VhfhostProcess valid({"check", good.Path()});
    EXPECT_EQ(valid.Wait(), 0) << valid.StderrText();
    EXPECT_THAT(
        valid.StderrLines(),
        ::testing::ElementsAre(
            "vhfhost: warning: " + good.Path() +
                ":4: channel[0].param: \"SLEEP:0\": out of range (1 to 86400 seconds)",
            "vhfhost: warning: " + good.Path() +
                ":4: channel[0].param: unknown generator \"BOGUS\" after TEST (known: SELF1, "
                "SELF, WIND1, WIND2, CODE; the module runs SELF)",
            "vhfhost: warning: " + good.Path() +
                ":8: channel[1].protocols: RAW takes no received frames; the channel can never "
                "decode a frame",
            "vhfhost: " + good.Path() + ": valid, 2 channel(s), 0 RTU(s), 3 warning(s)"));

    TempConfig bad(Channel(1, "/dev/ttyS0", "baud = 12345\nprotocols = \"BIN XX\"") +
                   Channel(1, "tcp://localhost"));
    VhfhostProcess invalid({"check", bad.Path()});
    EXPECT_EQ(invalid.Wait(), 78);
    EXPECT_THAT(
        invalid.StderrLines(),
        ::testing::ElementsAre(
            "vhfhost: " + bad.Path() +
                ":5: channel[0].protocols: unknown protocol \"XX\" (known: BIN, TEXT, RAW)",
            "vhfhost: " + bad.Path() +
                ":4: channel[0].baud: 12345 is not a standard baud rate (50 to 4000000)",
            "vhfhost: " + bad.Path() +
                ":8: channel[1].port: port \"tcp://localhost\": no port number (expected "
                "tcp://HOST:PORT)",
            "vhfhost: " + bad.Path() + ":7: channel[1].number: channel 1 is configured twice",
            "vhfhost: " + bad.Path() + ": not valid, 4 error(s)"));
}

TEST(VhfhostService, NotifySocketHearsReadyStatusWatchdogReloadingAndStopping) {
    // The socket must exist before the program starts, since its path is handed over in the
    // environment and the first message is sent during startup.
    vztest::NotifySocket manager;
    ASSERT_TRUE(manager.Ok());
    Pty radio;
    TempConfig config(Channel(1, radio.Path()));
    VhfhostProcess host(
        {"run", config.Path()},
        {{"TZ", "CST-8"}, {"NOTIFY_SOCKET", manager.Path()}, {"WATCHDOG_USEC", "400000"}});
    // READY=1 comes first, with the status then; the port may be open by that time.
    ASSERT_TRUE(manager.WaitFor("STATUS=1 of 1 channel(s) up, 0 frame(s) decoded"))
        << host.StderrText();
    // Checked on the first message of all, because a service manager that waits for readiness
    // should hear nothing before it. State and status text travel in one datagram.
    EXPECT_THAT(manager.Messages().front(), StartsWith("READY=1\nSTATUS="));
    radio.Write(kAckModi);
    EXPECT_TRUE(manager.WaitFor("STATUS=1 of 1 channel(s) up, 1 frame(s) decoded"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(manager.WaitFor("WATCHDOG=1")) << i;
    }
    host.Signal(SIGHUP);
    // In systemd's protocol a service that announces a reload has to send READY=1 again when it is
    // done, so both messages are awaited in this order.
    EXPECT_TRUE(manager.WaitFor("RELOADING=1"));
    EXPECT_TRUE(manager.WaitFor("READY=1"));
    host.Signal(SIGTERM);
    EXPECT_TRUE(manager.WaitFor("STOPPING=1"));
    EXPECT_EQ(host.Wait(), 0) << host.StderrText();
}

// A write that cannot go out holds its pass up to a second: with a watchdog of 0.4 s the
// channel counts as stuck meanwhile, and the watchdog is told again once the far end
// reads and the passes come again.
TEST(VhfhostService, WatchdogIsNotToldWhileAChannelIsStuckInAPass) {
    vztest::NotifySocket manager;
    ASSERT_TRUE(manager.Ok());
    Pty radio;  // never read: once its buffer is full, writes fail after waiting
    TempConfig config(Channel(1, radio.Path()) + "[[rtu]]\nnumber = 7\n");
    VhfhostProcess host(
        {"run", config.Path(), "--clock-factor", "50"},
        {{"TZ", "CST-8"}, {"NOTIFY_SOCKET", manager.Path()}, {"WATCHDOG_USEC", "400000"}});
    ASSERT_TRUE(manager.WaitFor("WATCHDOG=1")) << host.StderrText();
    // 60000 hex digits stand for 30000 bytes, so the four commands bring 120000 bytes to a
    // terminal nobody reads. The line itself is 60007 characters long, which stays below the
    // console's limit of 65536.
    const std::string command = "send 7 " + std::string(60000, 'A') + "\n";
    for (int i = 0; i < 4; ++i) {
        host.Write(command);
    }
    EXPECT_TRUE(host.WaitStderr(
        Line("vhfhost: channel 1 has finished no pass for a watchdog period; the watchdog is not "
             "told the program is alive")))
        << host.StderrText().substr(0, 2000);
    // The far end reads at last, and goes on reading.
    std::atomic<bool> reading{true};
    // The reading has its own thread because the main thread has to follow the notify socket and
    // stderr at the same time. After this point only EXPECT may be used: an ASSERT that fails
    // returns from the test, and destroying a thread that hasn't been joined ends the whole test
    // program.
    std::thread reader([&] {
        while (reading) {
            radio.Read(1 << 20, std::chrono::milliseconds(100));
        }
    });
    // Messages from before the stall must not count as the sign of recovery, so they are passed
    // over before the wait begins.
    manager.Skip();
    // The program's stderr is read meanwhile: a full pipe would hold its channel up.
    bool told = false;
    const auto deadline = std::chrono::steady_clock::now() + VhfhostProcess::kWait;
    while (!told && std::chrono::steady_clock::now() < deadline) {
        told = manager.WaitFor("WATCHDOG=1", std::chrono::milliseconds(100));
        // This predicate accepts nothing, so the call only takes in stderr for 50 ms. Together
        // with the wait on the socket, one round lasts up to about 150 ms.
        host.WaitStderr([](const std::string&) { return false; }, std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(told) << host.StderrText().substr(0, 2000);
    EXPECT_EQ(host.Stop(), 0);  // the reader goes on: a write in progress ends first
    // The flag is looked at between two reads, so the thread may need up to 100 ms more to end
    // before join returns.
    reading = false;
    reader.join();
}

// The numbers in angle brackets are syslog levels: 3 for errors, 4 for warnings and 6 for
// information. JOURNAL_STREAM is how systemd tells a service that its stderr goes to the journal,
// and here it makes the program put the level before each line.
TEST(VhfhostService, JournalLinesCarryPrioritiesAndFailedWritesSayItInEnglish) {
    TempDir dir;
    const std::string missing = dir.File("ttyUSB7");
    Pty radio;  // never read: once its buffer is full, writes fail (soon, at this rate)
    TempConfig config(Channel(1, radio.Path(), "baud = 4000000\nparam = \"SLEEP:20 SLEP:1\"") +
                      Channel(2, missing) + "[[rtu]]\nnumber = 7\n");
    VhfhostProcess host({"run", config.Path(), "--clock-factor", "50"},
                        {{"TZ", "CST-8"}, {"JOURNAL_STREAM", VhfhostProcess::kStderrStream}});
    EXPECT_TRUE(host.WaitStderr(Begins("<4>vhfhost: warning: "))) << host.StderrText();
    EXPECT_TRUE(host.WaitStderr(Begins("<6>vhfhost: running 2 channel(s)")));
    EXPECT_TRUE(host.WaitStderr(Begins("<4>[ch 2] port 0,2,1 cannot open ")));

    const std::string command = "send 7 " + std::string(60000, 'A') + "\n";  // 30000 bytes
    for (int i = 0; i < 4; ++i) {
        host.Write(command);
    }
    EXPECT_TRUE(host.WaitStderr(Line("<6>[ch 1] radio 1,0,2 send wakeup stream")));
    // The message holds six bytes that are not ASCII, written as escapes, and the English words
    // after them are what makes the failure readable. It must carry the error level, while the
    // wakeup line above is information.
    EXPECT_TRUE(host.WaitStderr(
        Line("<3>[ch 1] command 2,7,2 ...\xE5\xA4\xB1\xE8\xB4\xA5! (write failed)")))
        << host.StderrText().substr(0, 2000);
    EXPECT_EQ(host.Stop(), 0);
    // With a wait of zero the line must already be there, since the program has ended by now and
    // nothing more can come.
    EXPECT_TRUE(host.WaitStderr(Begins("<6>vhfhost: stopped;"), std::chrono::milliseconds(0)));

    config.Rewrite(Channel(1, radio.Path(), "baud = 12345"));
    VhfhostProcess invalid({"run", config.Path()},
                           {{"JOURNAL_STREAM", VhfhostProcess::kStderrStream}});
    // Errors found before anything runs need the prefix as well. ElementsAre also requires that
    // this message is the only line.
    EXPECT_EQ(invalid.Wait(), 78);
    EXPECT_THAT(invalid.StderrLines(),
                ::testing::ElementsAre(StartsWith("<3>vhfhost: " + config.Path() + ":4: ")));
}

}  // namespace
