// `vhfhost run` end to end: the program runs as a child process on a pseudo-terminal (a
// real kernel tty) or a loopback TCP serial server, and is watched from the other side.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "Fixture.h"
#include "RunFixture.h"
#include "VhfhostProcess.h"
#include "wire/Crc16.h"

namespace {

using ::testing::HasSubstr;
using vztest::FromHex;
using vztest::Pty;
using vztest::TcpServer;
using vztest::TempConfig;
using vztest::VhfhostProcess;

// Frames as the module's generators make them (local zone UTC+8).
const char* const kSelf1Station1 =
    "7E7E7E240101002A00BF5F4A5400000000005300C3D5AC4352000000AA43F0FFE17A5C410000BE02";
const char* const kSelf1Station2 =
    "7E7E7E240102002A00BF5F4A5400000000005300C3D5AC4352000000AA43F0FFE17A5C4100000A02";
const char* const kWind2Second =
    "7E 7E 7E 60 01 8D A0 3A D4 34 C6 4E 1F 00 00 00 00 34 43 1F 00 02 CD CC CC 3D"
    "1F 00 05 00 00 35 43 20 00 00 00 00 20 41 20 00 02 CD CC CC 3D 20 00 05 00 00 30 41"
    "29 00 00 00 00 34 43 29 00 02 CD CC CC 3D 29 00 05 00 00 35 43 2A 00 00 00 00 20 41"
    "2A 00 02 CD CC CC 3D 2A 00 05 00 00 30 41 00 00 D5 B0";
const char* const kRainPara = "ST 60066765 PF5 5 ceNN";
const char* const kAckModi = "ST 12345678 ZJ1 0100 ioNN";
const char* const kWakeup = "000102030405060708090A0B0C0D0E0F10111213";

bool IsJson(const std::string& line) {
    return !line.empty() && line.front() == '{';
}

nlohmann::json Json(const std::string& line) {
    return nlohmann::json::parse(line);
}

// The frame lines printed so far. Each one's time of receipt is checked (UTC with
// milliseconds, within a minute of now) and taken out, so the rest compares as it is.
std::vector<nlohmann::json> Frames(const VhfhostProcess& host) {
    static const std::regex kReceived(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    std::vector<nlohmann::json> frames;
    for (const std::string& line : host.StdoutLines()) {
        if (!IsJson(line)) {
            continue;
        }
        nlohmann::json frame = Json(line);
        const std::string received = frame.value("received", "");
        EXPECT_TRUE(std::regex_match(received, kReceived)) << line;
        std::tm tm{};
        strptime(received.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
        EXPECT_LT(std::abs(std::difftime(timegm(&tm), std::time(nullptr))), 60.0) << line;
        frame.erase("received");
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Waits for the frame line whose hex is `hex`.
bool WaitFrame(VhfhostProcess& host, const std::string& hex) {
    return host
        .WaitStdout([&](const std::string& line) {
            return IsJson(line) && Json(line).value("hex", "") == hex;
        })
        .has_value();
}

std::string TextHex(const std::string& text) {
    return vztest::PlainHex(vztest::ToBytes(text));
}

std::string ChannelConfig(const std::string& port, const std::string& param = "") {
    return "[[channel]]\nnumber = 1\nname = \"RADIO\"\nport = \"" + port +
           "\"\nprotocols = \"BIN TEXT\"\nparam = \"" + param +
           "\"\n\n[[rtu]]\nnumber = 7\nprotocol = \"RAW\"\n";
}

// Channels 1 to `channels`, named R1, R2, …, each a TCP client of 127.0.0.1:`port`.
std::string TcpChannelsConfig(int channels, std::uint16_t port) {
    std::string text;
    for (int n = 1; n <= channels; ++n) {
        text += "[[channel]]\nnumber = " + std::to_string(n) + "\nname = \"R" + std::to_string(n) +
                "\"\nport = \"tcp://127.0.0.1:" + std::to_string(port) +
                "\"\nprotocols = \"BIN TEXT\"\n\n";
    }
    return text;
}

bool Running(const std::string& line) {
    return line.find("vhfhost: running") == 0;
}

class VhfhostRunTty : public ::testing::Test {
protected:
    void Start(const std::vector<std::string>& extra = {}, const std::string& param = "") {
        ASSERT_FALSE(m_pty.Path().empty());
        m_config = std::make_unique<TempConfig>(ChannelConfig(m_pty.Path(), param));
        std::vector<std::string> args{"run", m_config->Path(), "--no-store"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_host = std::make_unique<VhfhostProcess>(args);
        ASSERT_TRUE(m_host->Started());
        ASSERT_TRUE(m_host->WaitStderr(Running)) << m_host->StderrText();
    }
    void TearDown() override {
        if (m_host) {
            EXPECT_EQ(m_host->Stop(), 0) << m_host->StderrText();
        }
    }

    Pty m_pty;
    std::unique_ptr<TempConfig> m_config;
    std::unique_ptr<VhfhostProcess> m_host;
};

TEST_F(VhfhostRunTty, FramesWrittenToTheTtyAreDecodedToJson) {
    Start();
    m_pty.Write(FromHex(kSelf1Station1));
    m_pty.Write(FromHex(kWind2Second));
    m_pty.Write(kRainPara);
    ASSERT_TRUE(WaitFrame(*m_host, TextHex(kRainPara))) << m_host->StderrText();

    const std::vector<nlohmann::json> frames = Frames(*m_host);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], nlohmann::json::parse(std::string(R"({"channel":1,"protocol":"BIN",
        "station":"1","kind":"self-report","function":42,"timestamp":"2009-07-17T00:00:00+08:00",
        "sequence":0,"items":[{"id":"0x54","values":[0]},{"id":"0x53","values":[345.67]},
        {"id":"0x52","values":[340]},{"id":"0xFFF0","values":[13.78]}],"hex":")") +
                                               kSelf1Station1 + "\",\"channel_name\":\"RADIO\"}"));

    EXPECT_EQ(frames[1]["protocol"], "BIN");
    EXPECT_EQ(frames[1]["kind"], "wind");
    EXPECT_EQ(frames[1]["station"], "41101");  // address bytes 8D A0
    EXPECT_EQ(frames[1]["function"], 0x3A);
    EXPECT_EQ(frames[1]["timestamp"], "2011-11-18T10:35:00+08:00");
    ASSERT_EQ(frames[1]["items"].size(), 12u);
    EXPECT_EQ(frames[1]["items"][0],
              nlohmann::json::parse(R"({"id":"0x1F","kind":0,"values":[180]})"));
    EXPECT_EQ(frames[1]["items"][1]["values"][0], 0.1);
    EXPECT_EQ(frames[1]["hex"], vztest::PlainHex(FromHex(kWind2Second)));

    EXPECT_EQ(frames[2], nlohmann::json::parse(R"({"channel":1,"protocol":"TEXT",
        "station":"60066765","kind":"text","items":[{"id":"PF5","values":[5],"raw":["5"]}],
        "hex":")" + TextHex(kRainPara) + "\",\"channel_name\":\"RADIO\"}"));
}

TEST_F(VhfhostRunTty, FrameSplitOverTwoWritesDecodesOnce) {
    Start();
    const vztest::Bytes frame = FromHex(kSelf1Station1);
    m_pty.Write(vztest::Bytes(frame.begin(), frame.begin() + 17));
    // The first part is read in a pass of its own: the channel has it before the rest.
    ASSERT_TRUE(vztest::WaitChannelStatus(*m_host, 1, [](const nlohmann::json& s) {
        return s["rx_bytes"] == 17;
    })) << m_host->StderrText();
    m_pty.Write(vztest::Bytes(frame.begin() + 17, frame.end()));
    m_pty.Write(kAckModi);
    ASSERT_TRUE(WaitFrame(*m_host, TextHex(kAckModi))) << m_host->StderrText();

    const std::vector<nlohmann::json> frames = Frames(*m_host);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["hex"], kSelf1Station1);
}

TEST_F(VhfhostRunTty, NoiseBetweenFramesIsSkipped) {
    Start();
    m_pty.Write(FromHex("00 FF 7E 7E 41 13 4E 4E 20"));
    m_pty.Write(FromHex(kSelf1Station1));
    m_pty.Write(FromHex("7E 7E 55 AA 7E 00 53"));
    m_pty.Write(FromHex(kSelf1Station2));
    m_pty.Write("noise NN ");
    m_pty.Write(kAckModi);
    ASSERT_TRUE(WaitFrame(*m_host, TextHex(kAckModi))) << m_host->StderrText();

    const std::vector<nlohmann::json> frames = Frames(*m_host);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]["hex"], kSelf1Station1);
    EXPECT_EQ(frames[1]["hex"], kSelf1Station2);
    EXPECT_EQ(frames[2]["station"], "12345678");
}

TEST_F(VhfhostRunTty, SendWakesTheSleepingRtuThenWritesTheCommand) {
    // A fast clock: the five seconds between wake-up and command pass in a tenth.
    Start({"--clock-factor", "50"});
    m_host->Write("send 7 A1B2C3 hello \xE4\xB8\x96\xE7\x95\x8C\n");
    EXPECT_EQ(m_pty.Read(23), std::string(kWakeup) + "A1B2C3");
    EXPECT_TRUE(m_host->WaitStderr([](const std::string& l) {
        return l == "[ch 1] command 2,7,2 hello \xE4\xB8\x96\xE7\x95\x8C";  // through GBK and back
    })) << m_host->StderrText();
    EXPECT_TRUE(m_host->WaitStderr(
        [](const std::string& l) { return l == "[ch 1] radio 1,0,2 send wakeup stream"; }));
    EXPECT_TRUE(m_host->WaitStderr(
        [](const std::string& l) { return l == "[ch 1] radio 1,0,2 A1 B2 C3"; }));

    // The written command left the queue, so the next one goes too (woken again unless
    // it came within the command window).
    m_host->Write("send 7 C4\n");
    const std::string next = m_pty.Read(1);
    if (next == "00") {
        EXPECT_EQ(next + m_pty.Read(20), std::string(kWakeup) + "C4");
    } else {
        EXPECT_EQ(next, "C4");
    }
}

TEST_F(VhfhostRunTty, UnknownRtuOrBadLineIsReportedAndTheProgramGoesOn) {
    Start();
    m_host->Write("send 8 00\nsend 7 XY\nfly away\n");
    EXPECT_TRUE(m_host->WaitStderr([](const std::string& l) {
        return l == "vhfhost: stdin: send: RTU 8 is not configured ([[rtu]])";
    })) << m_host->StderrText();
    EXPECT_TRUE(m_host->WaitStderr(
        [](const std::string& l) { return l.find("vhfhost: stdin: unknown command") == 0; }));
    m_pty.Write(kAckModi);
    EXPECT_TRUE(WaitFrame(*m_host, TextHex(kAckModi)));
}

TEST_F(VhfhostRunTty, TtyThatVanishesIsReportedOnceAndTheProgramStopsCleanly) {
    Start({"--reopen-ms", "20"});
    m_pty.Write(kAckModi);
    ASSERT_TRUE(WaitFrame(*m_host, TextHex(kAckModi)));
    m_pty.Unplug();
    auto portLine = [](const std::string& l) { return l.find("[ch 1] port 0,1,1 ") == 0; };
    ASSERT_TRUE(m_host->WaitStderr(portLine)) << m_host->StderrText();
    // Reopening keeps failing, backing off; the loss is reported once, not per attempt.
    int seen = 0;
    EXPECT_FALSE(m_host->WaitStderr([&](const std::string& l) { return portLine(l) && ++seen > 2; },
                                    std::chrono::milliseconds(600)))
        << m_host->StderrText();
}

TEST_F(VhfhostRunTty, QuitOnStdinEndsTheRun) {
    Start();
    m_host->Write("quit\n");
    EXPECT_EQ(m_host->Wait(), 0) << m_host->StderrText();
}

// A text frame and the start of a binary one, then `cut` (the program running on
// `config` meanwhile), then the rest of the binary frame and another text frame: all
// three frames come out whole, in order.
void FrameAcrossACut(const std::vector<std::string>& options,
                     const std::function<void(TcpServer&, VhfhostProcess&, TempConfig&)>& cut) {
    TcpServer server;
    TempConfig config(ChannelConfig(server.Address()));
    std::vector<std::string> args{"run", config.Path()};
    args.insert(args.end(), options.begin(), options.end());
    VhfhostProcess host(args);
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(host.WaitStderr(Running)) << host.StderrText();

    // Once the text frame is decoded, the start of the binary one is in the channel.
    const vztest::Bytes frame = FromHex(kSelf1Station1);
    vztest::Bytes first = vztest::ToBytes(std::string(kRainPara));
    first.insert(first.end(), frame.begin(), frame.begin() + 25);
    server.Write(first);
    ASSERT_TRUE(WaitFrame(host, TextHex(kRainPara))) << host.StderrText();

    ASSERT_NO_FATAL_FAILURE(cut(server, host, config));
    vztest::Bytes rest(frame.begin() + 25, frame.end());
    const vztest::Bytes after = vztest::ToBytes(std::string(kAckModi));
    rest.insert(rest.end(), after.begin(), after.end());
    server.Write(rest);
    ASSERT_TRUE(WaitFrame(host, TextHex(kAckModi))) << host.StderrText();

    const std::vector<nlohmann::json> frames = Frames(host);
    ASSERT_EQ(frames.size(), 3u) << host.StderrText();
    EXPECT_EQ(frames[1]["hex"], kSelf1Station1);
    EXPECT_EQ(frames[1]["channel"], 1);
    EXPECT_EQ(host.Stop(SIGINT), 0) << host.StderrText();
}

TEST(VhfhostRunTcp, ReplugIsSurvivedAndBytesFromBeforeTheLossAreKept) {
    FrameAcrossACut({"--reopen-ms", "50", "--no-store"},
                    [](TcpServer& server, VhfhostProcess& host, TempConfig&) {
                        server.Drop();
                        ASSERT_TRUE(server.Accept()) << host.StderrText();
                        EXPECT_TRUE(host.WaitStderr([](const std::string& l) {
                            return l.find("[ch 1] port 0,1,1 ") == 0;
                        })) << host.StderrText();
                    });
}

// A reload that makes a channel again on the same line (here its name changed) hands the
// new channel the old one's connection, on which the rest of the frame comes, and the
// start of the frame in flight.
TEST(VhfhostRunTcp, ChannelRestartedByAReloadKeepsItsLineAndTheFrameInFlight) {
    FrameAcrossACut(
        {"--no-store"}, [](TcpServer& server, VhfhostProcess& host, TempConfig& config) {
            std::string renamed = ChannelConfig(server.Address());
            renamed.replace(renamed.find("RADIO"), 5, "RIVER");
            config.Rewrite(renamed);
            host.Signal(SIGHUP);
            ASSERT_TRUE(host.WaitStderr([](const std::string& l) {
                return l.find("0 channel(s) added, 0 removed, 1 restarted, 0 running on") !=
                       std::string::npos;
            })) << host.StderrText();
        });
}

// Nobody reads the program's stdout: frames beyond what the pipe and the stdout queue
// hold are dropped and counted, the channel goes on reading its port, and quit (or
// SIGTERM) still ends the run.
TEST(VhfhostRunTcp, StalledStdoutHoldsUpNeitherTheChannelNorTheStop) {
    constexpr int kFrames = 40000;  // 1.6 MB: far beyond the socket buffers of a peer that stalls
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "quit");
        TcpServer server;
        TempConfig config(ChannelConfig(server.Address()));
        VhfhostProcess host({"run", config.Path(), "--no-store"});
        host.PauseStdout(true);
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(host.WaitStderr(Running)) << host.StderrText();
        ASSERT_TRUE(server.SendRepeated(FromHex(kSelf1Station1), kFrames)) << host.StderrText();

        if (bySignal) {
            kill(host.Pid(), SIGTERM);
        } else {
            host.Write("quit\n");
        }
        ASSERT_TRUE(host.WaitStderr([](const std::string& l) {
            return l.find("vhfhost: stopped; ") == 0;
        })) << host.StderrText();
        host.PauseStdout(false);
        EXPECT_EQ(host.Wait(), 0) << host.StderrText();

        const std::string errors = host.StderrText();
        EXPECT_THAT(errors, HasSubstr(" frame(s) dropped while it did not keep up"));
        // More frames decoded than stdout ever took: the channel did not wait for it.
        long decoded = 0;
        const std::size_t at = errors.find("vhfhost: stopped; ");
        ASSERT_NE(at, std::string::npos);
        decoded = std::atol(errors.c_str() + at + std::strlen("vhfhost: stopped; "));
        const std::vector<nlohmann::json> frames = Frames(host);
        EXPECT_GT(decoded, static_cast<long>(frames.size()) + 10000) << errors;
        for (const nlohmann::json& frame : frames) {
            ASSERT_EQ(frame["hex"], kSelf1Station1);
        }
    }
}

// Frame `i` of a channel: the self report with `i` for its first value and its CRC made
// again, so that every frame of the run has a hex of its own.
vztest::Bytes NumberedFrame(int channel, int i) {
    vztest::Bytes frame = FromHex(kSelf1Station1);
    frame[13] = static_cast<std::uint8_t>(i & 0xFF);
    frame[14] = static_cast<std::uint8_t>((i >> 8) & 0xFF);
    frame[15] = static_cast<std::uint8_t>(channel);
    const std::uint16_t crc = wire::Crc16ArcBitwise(frame.data(), frame.size() - 2);
    frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    return frame;
}

// Channels flooded at once, each by a thread of its own: every frame decoded is a line
// or a counted drop, each line is whole (it parses, and is one of its channel's frames)
// and each channel's lines come in the order its frames were sent.
TEST(VhfhostRunTcp, ChannelsFloodedAtOnceGiveWholeLinesInEachChannelsOrder) {
    constexpr int kChannels = 8;
    constexpr int kFrames = 1000;  // within stdout's queue: a reader that lags drops none
    std::uint16_t port = 0;
    const int listener = vztest::ListenLoopback(port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, kChannels), 0);
    TempConfig config(TcpChannelsConfig(kChannels, port));
    VhfhostProcess host({"run", config.Path(), "--no-store"});
    std::vector<int> connections;
    while (connections.size() < static_cast<std::size_t>(kChannels) &&
           vztest::WaitReadable(listener, VhfhostProcess::kWait)) {
        connections.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    ASSERT_EQ(connections.size(), static_cast<std::size_t>(kChannels)) << host.StderrText();
    ASSERT_TRUE(host.WaitStderr(Running)) << host.StderrText();

    // Which frame of its connection each hex is.
    std::map<std::string, int> index;
    std::vector<vztest::Bytes> streams(kChannels);
    for (int c = 0; c < kChannels; ++c) {
        for (int i = 0; i < kFrames; ++i) {
            const vztest::Bytes frame = NumberedFrame(c, i);
            ASSERT_TRUE(index.emplace(vztest::PlainHex(frame), i).second);
            streams[static_cast<std::size_t>(c)].insert(streams[static_cast<std::size_t>(c)].end(),
                                                        frame.begin(), frame.end());
        }
    }
    std::vector<std::thread> senders;
    for (int c = 0; c < kChannels; ++c) {
        senders.emplace_back([&, c] {
            vztest::WriteAll(connections[static_cast<std::size_t>(c)],
                             streams[static_cast<std::size_t>(c)]);
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    // Every line, unless some were dropped: then the wait ends unmet, and the counts say.
    host.WaitStdout([n = 0](const std::string&) mutable { return ++n == kChannels * kFrames; });
    host.Write("quit\n");
    const std::optional<std::string> stopped =
        host.WaitStderr([](const std::string& l) { return l.find("vhfhost: stopped; ") == 0; });
    ASSERT_TRUE(stopped) << host.StderrText();
    EXPECT_EQ(host.Wait(), 0) << host.StderrText();
    const long decoded = std::atol(stopped->c_str() + std::strlen("vhfhost: stopped; "));
    EXPECT_EQ(decoded, static_cast<long>(kChannels) * kFrames) << host.StderrText();

    long dropped = 0;
    const std::string errors = host.StderrText();
    constexpr std::string_view kNote = "vhfhost: stdout: ";
    for (std::size_t at = errors.find(kNote); at != std::string::npos;
         at = errors.find(kNote, at + 1)) {
        dropped += std::atol(errors.c_str() + at + kNote.size());
    }
    std::map<int, int> last;  // a channel's last frame seen
    long lines = 0;
    for (const std::string& line : host.StdoutLines()) {
        ASSERT_TRUE(IsJson(line)) << line;
        const nlohmann::json frame = Json(line);
        const auto at = index.find(frame.value("hex", ""));
        ASSERT_NE(at, index.end()) << line;
        const int channel = frame["channel"];
        const auto seen = last.find(channel);
        ASSERT_TRUE(seen == last.end() || seen->second < at->second) << line;
        last[channel] = at->second;
        ++lines;
    }
    EXPECT_EQ(lines + dropped, decoded) << errors;
    for (int fd : connections) {
        close(fd);
    }
    close(listener);
}

struct BadStart {
    const char* what;
    std::string config;  // empty: no file
    const char* error;   // what the one error line holds
};

// Started under a soft descriptor limit far below what its channels need (a port and a
// wake-up descriptor each), the program raises it to the hard limit: every channel
// connects and its frames are decoded.
TEST(VhfhostRunTcp, ManyChannelsRunUnderALowSoftDescriptorLimit) {
    constexpr int kChannels = 100;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 1024) {
        GTEST_SKIP() << "the hard descriptor limit is below what the test needs";
    }
    std::uint16_t port = 0;
    const int listener = vztest::ListenLoopback(port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, kChannels), 0);
    TempConfig config(TcpChannelsConfig(kChannels, port));
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    VhfhostProcess host({"run", config.Path(), "--no-store"});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    std::vector<int> connections;
    while (connections.size() < static_cast<std::size_t>(kChannels) &&
           vztest::WaitReadable(listener, VhfhostProcess::kWait)) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        connections.push_back(fd);
    }
    EXPECT_EQ(connections.size(), static_cast<std::size_t>(kChannels)) << host.StderrText();
    const vztest::Bytes frame = FromHex(kSelf1Station1);
    for (int fd : connections) {
        ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
    }
    EXPECT_TRUE(host.WaitStdout([&](const std::string&) {
        return host.StdoutLines().size() >= static_cast<std::size_t>(kChannels);
    })) << host.StderrText();
    EXPECT_EQ(host.StderrText().find("Too many open files"), std::string::npos)
        << host.StderrText();
    EXPECT_EQ(host.Stop(SIGINT), 0) << host.StderrText();
    for (int fd : connections) {
        close(fd);
    }
    close(listener);
}

TEST(VhfhostRunErrors, BadConfigGivesOneLineNamingFileLineAndKeyAndStatus78) {
    const BadStart cases[] = {
        {"no file", "", ": cannot read the file (No such file or directory)"},
        {"tcp without port", ChannelConfig("tcp://localhost"),
         ":4: channel[0].port: port \"tcp://localhost\": no port number"},
        {"unknown protocol", "[[channel]]\nnumber = 1\nport = \"/dev/null\"\nprotocols = \"XX\"\n",
         ":4: channel[0].protocols: unknown protocol \"XX\""},
        {"baud", "[[channel]]\nnumber = 1\nport = \"/dev/ttyS0\"\nbaud = 12345\n",
         ":4: channel[0].baud: 12345 is not a standard baud rate"},
    };
    for (const BadStart& c : cases) {
        std::unique_ptr<TempConfig> file;
        std::string path = "/nonexistent/site.toml";
        if (!c.config.empty()) {
            file = std::make_unique<TempConfig>(c.config);
            path = file->Path();
        }
        VhfhostProcess host({"run", path});
        EXPECT_EQ(host.Wait(), 78) << c.what;
        const auto lines = host.StderrLines();
        ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << host.StderrText();
        EXPECT_THAT(lines[0], ::testing::StartsWith("vhfhost: " + path)) << c.what;
        EXPECT_THAT(lines[0], HasSubstr(c.error)) << c.what;
        EXPECT_TRUE(host.StdoutLines().empty()) << c.what;
    }
}

}  // namespace
