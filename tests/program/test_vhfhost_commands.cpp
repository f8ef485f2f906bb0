// Commands for a running program with stdin closed, as under a service manager: through
// the control socket with `vhfhost send`, and the socket's own limits.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "RunFixture.h"
#include "TempDir.h"
#include "VhfhostProcess.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vztest::Pty;
using vztest::TempConfig;
using vztest::TempDir;
using vztest::VhfhostProcess;

// Twenty bytes, 00 to 13, as hex digits. Tests count them in when reading the radio's side: a
// command of three bytes makes a read of 23.
const char* const kWakeup = "000102030405060708090A0B0C0D0E0F10111213";

// A raw client of the control socket.
class SocketClient {
public:
    // The structure starts zeroed and at most its size less one byte is copied, so the path stays
    // terminated. A failed connect is not asserted here but kept for Connected().
    explicit SocketClient(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(),
                    std::min(path.size(), sizeof address.sun_path - 1));
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_connected =
            connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~SocketClient() { close(m_fd); }
    bool Connected() const { return m_connected; }
    void Send(const std::string& text) const {
        // MSG_NOSIGNAL makes a closed connection fail this check instead of ending the test
        // program with SIGPIPE.
        ASSERT_EQ(send(m_fd, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // The next line; empty once the program closed the connection or nothing came.
    std::string Line() {
        // One deadline covers the whole line, however many pieces it comes in; the short polls of
        // 50 ms only make sure that it is noticed.
        const auto deadline = std::chrono::steady_clock::now() + VhfhostProcess::kWait;
        while (m_buffer.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                char chunk[4096];
                const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    break;
                }
                // One read may bring several lines. With "a\nb\n" received at once, this call
                // returns "a" and the next one returns "b" from m_buffer without touching the
                // socket.
                m_buffer.append(chunk, static_cast<std::size_t>(n));
            }
        }
        const std::size_t end = m_buffer.find('\n');
        // A line without its newline is not handed out; its bytes stay in m_buffer.
        if (end == std::string::npos) {
            return {};
        }
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
    }
    // The program closed the connection (after any lines still unread).
    bool Closed() {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(VhfhostProcess::kWait.count())) != 1) {
            return false;
        }
        char c = 0;
        // Looks at the socket only: lines already in m_buffer do not matter, but a byte still
        // waiting in the socket gives false and is used up. Tests therefore read the expected
        // lines first.
        return recv(m_fd, &c, 1, 0) <= 0;  // an end, or a reset over bytes it did not read
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    std::string m_buffer;
};

// The words of each line `send` printed up to the time, e.g. "written h1-1 (RTU 7,".
std::vector<std::string> Events(const VhfhostProcess& send) {
    std::vector<std::string> events;
    for (const std::string& line : send.StdoutLines()) {
        // Keeps only the first word: "written h1-1 (RTU 7," gives "written". A line without a
        // space is kept whole, as find then returns npos.
        events.push_back(line.substr(0, line.find(' ')));
    }
    return events;
}

// The pseudo-terminal stands in for the radio, so what the program writes to its port can be read
// from m_pty. Each test calls Start itself, with the options it needs, before it uses Send.
class CommandSocket : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.Ok());
        ASSERT_FALSE(m_pty.Path().empty());
        // Only a name so far; the socket itself is made by the program.
        m_socket = m_dir.Path("control");
    }
    void Start(const std::vector<std::string>& extra = {}) {
        m_config = std::make_unique<TempConfig>(
            "[[channel]]\nnumber = 1\nport = \"" + m_pty.Path() +
            "\"\n\n[[rtu]]\nnumber = 7\nprotocol = \"RAW\"\n\n[control]\nsocket = \"" + m_socket +
            "\"\n");
        std::vector<std::string> args{"run", m_config->Path(), "--no-store"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_host = std::make_unique<VhfhostProcess>(
            args, std::map<std::string, std::string>{{"TZ", "CST-8"}}, "/dev/null");
        ASSERT_TRUE(m_host->Started());
        // Waits for the line that tells the program is running, so that a command sent right after
        // Start finds its socket.
        ASSERT_TRUE(m_host->WaitStderr([](const std::string& l) {
            return l.find("vhfhost: running") == 0;
        })) << m_host->StderrText();
    }
    VhfhostProcess Send(std::vector<std::string> args) {
        // The common words go in front of the test's own: {"7", "00"} becomes send --socket, the
        // path, 7 and 00.
        args.insert(args.begin(), {"send", "--socket", m_socket});
        return VhfhostProcess(args);
    }
    void TearDown() override {
        // Null if the test never got as far as starting the program.
        if (m_host) {
            EXPECT_EQ(m_host->Stop(), 0) << m_host->StderrText();
            struct stat st {};
            // lstat looks at the name itself, so it must fail: an orderly stop removes the socket
            // file.
            EXPECT_NE(lstat(m_socket.c_str(), &st), 0) << "the socket file outlived the run";
        }
    }

    // Members are destroyed in reverse order, so the program goes first and its configuration,
    // terminal and folder are still there while it ends.
    TempDir m_dir{"vz-control"};
    Pty m_pty;
    std::string m_socket;
    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<VhfhostProcess> m_host;
};

TEST_F(CommandSocket, SendWakesTheRtuWritesTheCommandAndPrintsEachOutcome) {
    // A fast clock: the five seconds between wake-up and command in a tenth.
    Start({"--clock-factor", "50"});
    struct stat st {};
    ASSERT_EQ(lstat(m_socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Owner and group may read and write; others get no access.
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    VhfhostProcess send = Send({"7", "A1B2C3", "open", "gate"});
    // Twenty bytes of wake-up and three of the command, in this order and with nothing between
    // them.
    EXPECT_EQ(m_pty.Read(23), std::string(kWakeup) + "A1B2C3");
    EXPECT_EQ(send.Wait(), 0) << send.StderrText();
    // The client reports each stage and ends with status 0 only after the command was written.
    EXPECT_THAT(Events(send), ElementsAre("queued", "wakeup", "written"));
    EXPECT_TRUE(m_host->WaitStderr([](const std::string& l) {
        // The words after the hex digits are joined to one text, "open gate", and appear in the
        // log.
        return l == "[ch 1] command 2,7,2 open gate";
    })) << m_host->StderrText();
    EXPECT_TRUE(m_host->WaitStderr([](const std::string& l) {
        return l.find("vhfhost: socket: command ") == 0 && l.find(": written") != std::string::npos;
    }));
}

TEST_F(CommandSocket, RefusalsSayWhyAndQueueNothing) {
    Start({"--clock-factor", "50"});
    // This command uses up the id gate-1, so that the second case below is refused for the id
    // alone, although its bytes differ.
    VhfhostProcess first = Send({"--id", "gate-1", "7", "C4"});
    EXPECT_EQ(first.Wait(), 0) << first.StderrText();
    // One command byte after the twenty of the wake-up. Reading them here also empties the
    // terminal for the silence check further down.
    EXPECT_EQ(m_pty.Read(21), std::string(kWakeup) + "C4");

    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } kCases[] = {
        {{"8", "00"}, 65, "RTU 8 is not configured ([[rtu]])"},
        {{"--id", "gate-1", "7", "C5"}, 65, "a command with id gate-1 was queued before"},
        {{"7", "ABC"}, 65, "even number of hex digits"},
        {{"--expires", "2001-01-01T00:00:00Z", "7", "C6"}, 65, "it expired before it came"},
    };
    for (const auto& c : kCases) {
        VhfhostProcess send = Send(c.args);
        EXPECT_EQ(send.Wait(), c.status) << c.args[0];
        // A refusal may come on either stream: the last line of stdout is taken if there is one,
        // otherwise stderr.
        EXPECT_THAT(send.StdoutLines().empty() ? send.StderrText() : send.StdoutLines().back(),
                    HasSubstr(c.says));
    }
    // None of them reached the radio.
    EXPECT_EQ(m_pty.Read(1, std::chrono::milliseconds(300)), "");

    // Nothing listens at this path, so the client cannot reach a service and ends with 69, a
    // status apart from the 65 of a refused command.
    VhfhostProcess nobody = VhfhostProcess({"send", "--socket", m_dir.Path("none"), "7", "00"});
    EXPECT_EQ(nobody.Wait(), 69);
    EXPECT_THAT(nobody.StderrText(), HasSubstr("no service answers on"));
}

TEST_F(CommandSocket, CommandPastItsExpiryIsDroppedAndNeverWritten) {
    // Real time: the radio is woken at once and needs five seconds before the command;
    // the command may wait two.
    Start();
    // time() drops the fraction of the second, so between one and two seconds remain, well below
    // the five the radio needs.
    const std::time_t expires = std::time(nullptr) + 2;
    char text[32];
    // gmtime matches the Z at the end of the text; the local zone of test or program plays no
    // part.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&expires));
    VhfhostProcess send = Send({"--expires", text, "7", "D1D2"});
    EXPECT_EQ(send.Wait(), 75) << send.StderrText();
    EXPECT_THAT(Events(send), ElementsAre("queued", "wakeup", "expired"));
    // Asks for 22 bytes, the twenty of the wake-up and the two of the command, but expects only
    // the first twenty after the 300 ms. With a shorter read the test could not see a command that
    // went out after all.
    EXPECT_EQ(m_pty.Read(22, std::chrono::milliseconds(300)), kWakeup);
}

TEST_F(CommandSocket, StatusAndTheSocketsLimits) {
    Start();
    VhfhostProcess status({"status", "--socket", m_socket});
    EXPECT_EQ(status.Wait(), 0) << status.StderrText();
    ASSERT_FALSE(status.StdoutLines().empty());
    EXPECT_THAT(status.StdoutLines()[0], StartsWith("ch 1 VHF1 "));

    // A line that is not JSON is answered and the connection goes on.
    SocketClient client(m_socket);
    ASSERT_TRUE(client.Connected());
    // Two lines in one send: the second, valid JSON with an unknown operation, is answered too, so
    // the first did not end the connection or swallow what followed it.
    client.Send("hello\n{\"op\":\"fly\"}\n");
    EXPECT_THAT(client.Line(), HasSubstr("not a JSON object"));
    EXPECT_THAT(client.Line(), HasSubstr("op: expected"));

    // A line over the bound is refused and the client dropped.
    client.Send(std::string(80000, 'x'));
    EXPECT_THAT(client.Line(), HasSubstr("line longer than"));
    EXPECT_TRUE(client.Closed());

    // Clients are bounded: one more than the bound is told so and closed.
    std::vector<std::unique_ptr<SocketClient>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<SocketClient>(m_socket));
        clients.back()->Send("{\"op\":\"status\"}\n");
        // Waiting for the answer makes sure that this client has been taken in before the next one
        // connects. The client dropped above no longer takes up a place.
        EXPECT_THAT(clients.back()->Line(), StartsWith("{\"status\":"));
    }
    SocketClient extra(m_socket);
    // This client sends nothing; the refusal comes without a request.
    EXPECT_THAT(extra.Line(), HasSubstr("too many clients"));
    clients.clear();
}

TEST(CommandSocketStart, AnotherProgramsSocketIsNotTakenOver) {
    TempDir dir("vz-control");
    Pty pty;
    const std::string path = dir.Path("control");
    TempConfig config("[[channel]]\nnumber = 1\nport = \"" + pty.Path() +
                      "\"\n\n[control]\nsocket = \"" + path + "\"\n");
    VhfhostProcess first({"run", config.Path(), "--no-store"}, {{"TZ", "CST-8"}}, "/dev/null");
    // The first program must already answer on the socket when the second starts; otherwise either
    // of them could get it.
    ASSERT_TRUE(
        first.WaitStderr([](const std::string& l) { return l.find("vhfhost: running") == 0; }));
    VhfhostProcess second({"run", config.Path(), "--no-store"}, {{"TZ", "CST-8"}}, "/dev/null");
    // The second program gives up by itself instead of running without its control socket.
    EXPECT_EQ(second.Wait(), 73);
    EXPECT_THAT(second.StderrText(), HasSubstr(path + ": another program answers there"));
    // The first still stops in order, so the attempt did it no harm.
    EXPECT_EQ(first.Stop(), 0);
}

}  // namespace

namespace {

TEST(CommandStoreRun, WaitingCommandSurvivesAKillAndGoesOutAfterTheRestartAnExpiredOneNot) {
    TempDir dir("vz-commands");
    Pty pty;
    ASSERT_TRUE(dir.Ok());
    ASSERT_FALSE(pty.Path().empty());
    // The radio's device is missing at first, so the commands wait.
    const std::string radio = dir.Path("radio");
    const std::string socket = dir.Path("control");
    // The store is what carries the commands over the restart, so this test runs the program
    // without --no-store.
    TempConfig config("[[channel]]\nnumber = 1\nport = \"" + radio +
                      "\"\n\n[[rtu]]\nnumber = 7\nprotocol = \"RAW\"\n\n[store]\npath = \"" +
                      dir.Path("site.db") + "\"\n\n[control]\nsocket = \"" + socket + "\"\n");
    const auto started = [](const std::string& l) { return l.find("vhfhost: running") == 0; };
    // Two seconds are enough to queue the command while it is still valid, and short enough to
    // wait out below.
    const std::time_t soon = std::time(nullptr) + 2;
    char expires[32];
    std::strftime(expires, sizeof expires, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&soon));
    {
        VhfhostProcess host({"run", config.Path()}, {{"TZ", "CST-8"}}, "/dev/null");
        ASSERT_TRUE(host.WaitStderr(started)) << host.StderrText();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--id", "keep", "7", "A1A2"},
              std::vector<std::string>{"--id", "late", "--expires", expires, "7", "B1B2"}}) {
            // With --wait 0 the client returns as soon as the command is queued. Otherwise it
            // would wait for an outcome that cannot come while the radio is missing.
            std::vector<std::string> line{"send", "--socket", socket, "--wait", "0"};
            line.insert(line.end(), args.begin(), args.end());
            VhfhostProcess send(line);
            EXPECT_EQ(send.Wait(), 0) << send.StderrText();
        }
        // SIGKILL cannot be handled, so the program gets no chance to save or tidy up; what the
        // second run knows must have been stored before.
        host.Signal(SIGKILL);
        // Waits for the end of the process, so that the next run does not meet a program still
        // holding the socket or the store.
        host.Wait();
    }
    // The socket file the killed program left is taken over by the next one.
    while (std::time(nullptr) <= soon) {
        // The loop also runs through the second of the expiry itself, so the command "late" is
        // past its time before the program starts again.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Makes the missing device appear under its configured name. Path() is itself a symbolic link,
    // and the new link goes straight to its target.
    std::filesystem::create_symlink(std::filesystem::read_symlink(pty.Path()), radio);
    VhfhostProcess host({"run", config.Path(), "--clock-factor", "50"}, {{"TZ", "CST-8"}},
                        "/dev/null");
    ASSERT_TRUE(host.WaitStderr(started)) << host.StderrText();
    // Twenty bytes of wake-up and the two of "keep"; the expired bytes B1B2 must not come before
    // them.
    EXPECT_EQ(pty.Read(22), std::string(kWakeup) + "A1A2");
    EXPECT_TRUE(host.WaitStderr([](const std::string& l) {
        return l == "vhfhost: socket: command keep for RTU 7 on channel 1: written";
    })) << host.StderrText();
    EXPECT_TRUE(host.WaitStderr([](const std::string& l) {
        return l == "vhfhost: socket: command late for RTU 7 on channel 1: expired";
    })) << host.StderrText();
    // The id is kept over the restart: the same command again is refused.
    VhfhostProcess again({"send", "--socket", socket, "--id", "keep", "7", "A1A2"});
    EXPECT_EQ(again.Wait(), 65);
    // Neither the refused repetition nor the expired command has put anything on the radio.
    EXPECT_EQ(pty.Read(1, std::chrono::milliseconds(300)), "");
    EXPECT_EQ(host.Stop(), 0) << host.StderrText();

    // Queried after the program has ended, so the answer comes from the file alone.
    VhfhostProcess query({"query", dir.Path("site.db"), "--commands"});
    EXPECT_EQ(query.Wait(), 0) << query.StderrText();
    // One line of JSON for each command, in the order they were queued: "keep", then "late".
    ASSERT_EQ(query.StdoutLines().size(), 2u) << query.StderrText();
    const nlohmann::json keep = nlohmann::json::parse(query.StdoutLines()[0]);
    const nlohmann::json late = nlohmann::json::parse(query.StdoutLines()[1]);
    EXPECT_EQ(keep["id"], "keep");
    EXPECT_EQ(keep["hex"], "A1A2");
    EXPECT_EQ(keep["state"], "written");
    EXPECT_EQ(late["state"], "expired");
    std::vector<std::string> events;
    for (const auto& e : keep["events"]) {
        events.push_back(e["event"]);
    }
    // Both "queued" events come before the wake-up, and the refused repetition, sent after the
    // command was written, has added none.
    EXPECT_THAT(events, ElementsAre("queued", "queued", "wakeup", "written"));

    VhfhostProcess filtered({"query", dir.Path("site.db"), "--commands", "--state", "expired"});
    EXPECT_EQ(filtered.Wait(), 0);
    // Of the two commands only "late" expired.
    EXPECT_EQ(filtered.StdoutLines().size(), 1u);
}

}  // namespace

namespace {

// Frames as the module's generators make them, of stations 1 and 2.
const char* const kStation1 =
    "7E7E7E240101002A00BF5F4A5400000000005300C3D5AC4352000000AA43F0FFE17A5C410000BE02";
// Differs from the first frame in the sixth byte, 02 in place of 01, and in the last byte but one.
// Each has 80 hex digits, that is 40 bytes.
const char* const kStation2 =
    "7E7E7E240102002A00BF5F4A5400000000005300C3D5AC4352000000AA43F0FFE17A5C4100000A02";

TEST(RelayRoute, AFrameHeardOnOneRadioIsSentOnByTheOther) {
    Pty heard;
    Pty repeater;
    ASSERT_FALSE(heard.Path().empty());
    ASSERT_FALSE(repeater.Path().empty());
    TempConfig config("[[channel]]\nnumber = 1\nport = \"" + heard.Path() +
                      "\"\n\n[[channel]]\nnumber = 2\nport = \"" + repeater.Path() +
                      "\"\nrelay_protocols = \"BIN\"\n\n[[relay]]\nfrom = 1\nto = 2\nstations = "
                      "[1]\n\n[control]\nsocket = \"\"\n");
    VhfhostProcess host({"run", config.Path(), "--no-store"}, {{"TZ", "CST-8"}}, "/dev/null");
    ASSERT_TRUE(host.WaitStderr([](const std::string& l) {
        return l.find("vhfhost: running") == 0;
    })) << host.StderrText();
    // Station 2 is not on the route: only station 1's frame goes on, as it was heard.
    heard.Write(vztest::FromHex(kStation2));
    // Sent second on purpose of the check: had station 2's frame been passed on, it would arrive
    // first and the read of 40 bytes would show it.
    heard.Write(vztest::FromHex(kStation1));
    EXPECT_EQ(repeater.Read(40), kStation1);
    EXPECT_TRUE(host.WaitStderr([](const std::string& l) {
        return l == "[ch 2] relay 2,0,0 relay for station 1, 40 bytes";
    })) << host.StderrText();
    // Nothing follows the one frame, so station 2's was not merely delayed.
    EXPECT_EQ(repeater.Read(1, std::chrono::milliseconds(300)), "");
    EXPECT_EQ(host.Stop(), 0) << host.StderrText();
}

// Channel 1 hears stations 1 and 2, channel 2 relays both on a port at `to` that is
// missing at first; both frames are heard and wait for that port.
class RelayToMissingPort : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.Ok());
        ASSERT_FALSE(m_heard.Path().empty());
        // The folder exists but nothing in it is called "repeater", so channel 2 cannot open its
        // port yet.
        m_config = std::make_unique<TempConfig>(Config(m_dir.Path("repeater")));
        m_host = std::make_unique<VhfhostProcess>(
            std::vector<std::string>{"run", m_config->Path(), "--no-store", "--reopen-ms", "50"},
            std::map<std::string, std::string>{{"TZ", "CST-8"}}, "/dev/null");
        ASSERT_TRUE(m_host->WaitStderr([](const std::string& l) {
            return l.find("vhfhost: running") == 0;
        })) << m_host->StderrText();
        m_heard.Write(vztest::FromHex(kStation1));
        m_heard.Write(vztest::FromHex(kStation2));
        // The first frame's failure is told once, and both frames are seen waiting.
        ASSERT_TRUE(vztest::WaitChannelStatus(*m_host, 2, [](const nlohmann::json& s) {
            return s["relay_waiting"] == 2;
        })) << m_host->StderrText();
        EXPECT_TRUE(m_host->WaitStderr([](const std::string& l) {
            return l.starts_with("[ch 2] relay 2,0,0 relay for station 1, 40 bytes...");
        })) << m_host->StderrText();
    }
    // Only the port of channel 2 varies, so a rewritten configuration differs from the first in
    // that one value.
    std::string Config(const std::string& to) const {
        return "[[channel]]\nnumber = 1\nport = \"" + m_heard.Path() +
               "\"\n\n[[channel]]\nnumber = 2\nport = \"" + to +
               "\"\nrelay_protocols = \"BIN\"\n\n[[relay]]\nfrom = 1\nto = 2\nstations = "
               "[1, 2]\n\n[control]\nsocket = \"\"\n";
    }

    // The program is declared last and so is destroyed first, while its folder, terminal and
    // configuration still exist.
    TempDir m_dir{"vz-relay"};
    Pty m_heard;
    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<VhfhostProcess> m_host;
};

TEST_F(RelayToMissingPort, FramesAreCountedWaitingUntilThePortComesAndTakesThem) {
    Pty repeater;
    ASSERT_FALSE(repeater.Path().empty());
    // From here on the configured name leads to a real terminal; the program is neither restarted
    // nor told, but has to find the port by trying again.
    std::filesystem::create_symlink(std::filesystem::read_symlink(repeater.Path()),
                                    m_dir.Path("repeater"));
    // Two frames of 40 bytes, in the order they were heard.
    EXPECT_EQ(repeater.Read(80), std::string(kStation1) + kStation2);
    EXPECT_TRUE(vztest::WaitChannelStatus(*m_host, 2, [](const nlohmann::json& s) {
        // Two frames waited through repeated attempts at the port, yet a single failure is
        // counted, matching the one message seen in SetUp; none was dropped.
        return s["relay_waiting"] == 0 && s["relay_frames"] == 2 && s["relay_failures"] == 1 &&
               s["relay_dropped"] == 0;
    })) << m_host->StderrText();
    EXPECT_EQ(m_host->Stop(), 0) << m_host->StderrText();
}

TEST_F(RelayToMissingPort, FramesStillWaitingWhenTheChannelIsMadeAgainAreToldAndCountedDropped) {
    // The new name does not exist either, so the frames cannot slip out through the new port and
    // must show up as dropped.
    m_config->Rewrite(Config(m_dir.Path("elsewhere")));
    // Makes the running program read its configuration again; the changed port means that channel
    // 2 is made anew.
    m_host->Signal(SIGHUP);
    EXPECT_TRUE(m_host->WaitStderr([](const std::string& l) {
        return l == "vhfhost: channel 2: 2 relay frame(s) waiting for the port dropped";
    })) << m_host->StderrText();
    EXPECT_TRUE(vztest::WaitChannelStatus(*m_host, 2, [](const nlohmann::json& s) {
        // The two dropped frames are counted in the status of the channel made anew, so the loss
        // stays visible after the change.
        return s["relay_waiting"] == 0 && s["relay_dropped"] == 2 && s["relay_frames"] == 0;
    })) << m_host->StderrText();
    EXPECT_EQ(m_host->Stop(), 0) << m_host->StderrText();
}

}  // namespace
