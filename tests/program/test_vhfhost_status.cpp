// What the running program shows of itself: /metrics read by Prometheus's own parser and
// matched against the bytes and frames a loopback radio sent, the status line, clients
// that hold on or flood the endpoint, and the status page in headless Chromium.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "FdIo.h"
#include "Hex.h"
#include "VhfhostProcess.h"

namespace {

using ::testing::HasSubstr;
using vztest::VhfhostProcess;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Frames as the module's generators make them (local zone UTC+8).
const char* const kSelf1Station1 =
    "7E7E7E240101002A00BF5F4A5400000000005300C3D5AC4352000000AA43F0FFE17A5C410000BE02";
const char* const kSelf1Station2 =
    "7E7E7E240102002A00BF5F4A5400000000005300C3D5AC4352000000AA43F0FFE17A5C4100000A02";
const char* const kBadCrc =
    "7E7E7E240101002A00BF5F4A5400000000005300C3D5AC4352000000AA43F0FFE17A5C410000BE03";
const char* const kRainPara = "ST 60066765 PF5 5 ceNN";
const char* const kBadChecksum = "ST 60066765 PF5 5 cfNN";
const char* const kAckModi = "ST 12345678 ZJ1 0100 ioNN";

bool WaitWritable(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/vhfhost-status-XXXXXX";
        if (mkdtemp(name) != nullptr) {
            m_path = name;
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string File(const std::string& name, const std::string& text) const {
        std::string path = m_path + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The port of the status endpoint, from the program's note on stderr; 0 when none came.
int StatusPort(VhfhostProcess& host) {
    const std::optional<std::string> line = host.WaitStderr(
        [](const std::string& l) { return l.rfind("vhfhost: status on http://", 0) == 0; });
    std::smatch m;
    return line && std::regex_search(*line, m, std::regex(R"(:(\d+)/ )")) ? std::stoi(m[1]) : 0;
}

httplib::Result Get(int port, const char* path) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(15);
    return client.Get(path);
}

Json GetStatus(int port) {
    const httplib::Result res = Get(port, "/status");
    return res && res->status == 200 ? Json::parse(res->body) : Json();
}

// Reads what the program printed for a while, so that its pipes never fill.
void Drain(VhfhostProcess& host, std::chrono::milliseconds wait) {
    host.WaitStdout([](const std::string&) { return false; }, wait);
}

std::size_t JsonLines(const VhfhostProcess& host) {
    std::size_t n = 0;
    for (const std::string& line : host.StdoutLines()) {
        n += !line.empty() && line.front() == '{' ? 1 : 0;
    }
    return n;
}

// Prometheus's text-format parser, run on `text`: samples by 'name{sorted labels}'.
std::optional<Json> ParseMetrics(const std::string& python, const TempDir& dir,
                                 const std::string& text) {
    const std::string input = dir.File("metrics.txt", text);
    const std::string command =
        python + " " PROMETHEUS_SAMPLES_PY " < " + input + " 2>" + dir.Path() + "/parse.err";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    if (pclose(pipe) != 0) {
        return std::nullopt;
    }
    return Json::parse(out);
}

// Debian's interpreter first: the parser is installed for it (python3-prometheus-client).
std::string PrometheusPython() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        const std::string probe =
            std::string(python) + " -c 'import prometheus_client.parser' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) {
            return python;
        }
    }
    return {};
}

std::string Hex(const std::string& text) {
    std::string hex;
    char b[3];
    for (unsigned char c : text) {
        std::snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    return hex;
}

class Radio {
public:
    Radio() : m_listener(vztest::ListenLoopback(m_port)) {}
    ~Radio() {
        Unplug();
        if (m_hold >= 0) {
            close(m_hold);
        }
    }
    // The serial server goes away: its connection and its listener. Its port stays held,
    // so that the program's reconnects are refused for as long as the test runs.
    void Unplug() {
        const bool listened = m_listener >= 0;
        for (int* fd : {&m_conn, &m_listener}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
        if (listened) {
            m_hold = vztest::HoldLoopbackPort(m_port);
            ASSERT_GE(m_hold, 0);
        }
    }
    std::string Address() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }
    bool Accept() {
        if (!vztest::WaitReadable(m_listener, VhfhostProcess::kWait)) {
            return false;
        }
        m_conn = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return m_conn >= 0;
    }
    void Send(const vztest::Bytes& bytes) {
        vztest::WriteAll(m_conn, bytes);
        m_sent += bytes.size();
    }
    std::size_t Sent() const { return m_sent; }

private:
    std::uint16_t m_port = 0;
    int m_listener;
    int m_conn = -1;
    int m_hold = -1;
    std::size_t m_sent = 0;
};

TEST(VhfhostMetrics, ParseAndMatchTheBytesAndFramesTheRadioSent) {
    const std::string python = PrometheusPython();
    if (python.empty()) {
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    }
    TempDir dir;
    Radio radio;
    const std::string config =
        dir.File("site.toml", "[[channel]]\nnumber = 1\nname = \"RADIO\"\nport = \"" +
                                  radio.Address() + "\"\n\n[[rtu]]\nnumber = 7\n");
    VhfhostProcess host({"run", config, "--http", "127.0.0.1:0", "--clock-factor", "20"});
    ASSERT_TRUE(radio.Accept());
    const int port = StatusPort(host);
    ASSERT_NE(port, 0) << host.StderrText();

    // Noise that cannot start a frame, a frame with a bad CRC and a text frame with a bad
    // checksum between the good ones.
    vztest::Bytes noise(2000);
    std::mt19937 random(18);
    for (std::uint8_t& b : noise) {
        b = static_cast<std::uint8_t>(0x80 + random() % 0x80);
    }
    radio.Send(vztest::FromHex(kSelf1Station1));
    radio.Send(noise);
    radio.Send(vztest::FromHex(kBadCrc));
    radio.Send(vztest::FromHex(kSelf1Station2));
    radio.Send(vztest::FromHex(Hex(kBadChecksum)));
    radio.Send(vztest::FromHex(Hex(kRainPara)));
    radio.Send(vztest::FromHex(Hex(kAckModi)));
    ASSERT_TRUE(host.WaitStdout([](const std::string& l) {
        return l.find(Hex(kAckModi)) != std::string::npos;
    })) << host.StderrText();
    host.Write("send 7 7E7E01 hello\n");
    ASSERT_TRUE(host.WaitStderr([](const std::string& l) {
        return l == "[ch 1] command 2,7,2 hello";
    })) << host.StderrText();

    // What was printed, counted the way the metrics count it.
    std::map<std::string, double> frames;    // by kind and protocol, labels sorted
    std::map<std::string, double> stations;  // by station
    for (const std::string& line : host.StdoutLines()) {
        const Json f = Json::parse(line);
        frames["kind=\"" + f["kind"].get<std::string>() + "\",protocol=\"" +
               f["protocol"].get<std::string>() + "\""] += 1;
        stations[f["station"].get<std::string>()] += 1;
    }
    ASSERT_EQ(host.StdoutLines().size(), 4u) << ::testing::PrintToString(host.StdoutLines());

    const httplib::Result res = Get(port, "/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/plain; version=0.0.4"));
    const std::optional<Json> parsed = ParseMetrics(python, dir, res->body);
    ASSERT_TRUE(parsed) << res->body;
    const Json& types = (*parsed)["types"];
    const Json& samples = (*parsed)["samples"];
    const auto value = [&](const std::string& key) {
        return samples.contains(key) ? samples[key].get<double>() : -1.0;
    };
    EXPECT_EQ(types["vazara_channel_rx_bytes"], "counter");
    EXPECT_EQ(types["vazara_channel_port_up"], "gauge");

    EXPECT_EQ(value("vazara_channel_rx_bytes_total{channel=\"1\"}"),
              static_cast<double>(radio.Sent()));
    EXPECT_EQ(value("vazara_channel_port_up{channel=\"1\"}"), 1);
    EXPECT_EQ(value("vazara_channel_port_opens_total{channel=\"1\"}"), 1);
    double frameTotal = 0;
    for (const auto& [key, v] : samples.items()) {
        if (key.rfind("vazara_channel_frames_total{", 0) == 0) {
            frameTotal += v.get<double>();
        }
    }
    EXPECT_EQ(frameTotal, 4);
    for (const auto& [labels, n] : frames) {
        EXPECT_EQ(value("vazara_channel_frames_total{channel=\"1\"," + labels + "}"), n) << labels;
    }
    for (const auto& [station, n] : stations) {
        EXPECT_EQ(value("vazara_station_frames_total{channel=\"1\",station=\"" + station + "\"}"),
                  n)
            << station;
    }
    // What BIN leaves goes on to TEXT, the last protocol of the list, which counts what no
    // protocol takes: the noise and the damaged binary frame among it.
    const std::string rejected = "vazara_channel_rejected_bytes_total{channel=\"1\",protocol=";
    EXPECT_LE(value(rejected + "\"BIN\",reason=\"no_sync\"}"), 0);
    EXPECT_LE(value(rejected + "\"BIN\",reason=\"bad_crc\"}"), 0);
    EXPECT_GE(value(rejected + "\"TEXT\",reason=\"no_sync\"}"), 2000);
    EXPECT_GT(value("vazara_channel_rejected_bytes_total{channel=\"1\",protocol=\"TEXT\",reason="
                    "\"bad_crc\"}"),
              0);

    // The command: queued, woken for, written; the wake-up stream and its bytes went out.
    EXPECT_EQ(value("vazara_channel_commands_queued_total{channel=\"1\"}"), 1);
    EXPECT_EQ(value("vazara_channel_commands_written_total{channel=\"1\"}"), 1);
    EXPECT_EQ(value("vazara_channel_commands_failed_total{channel=\"1\"}"), 0);
    EXPECT_EQ(value("vazara_channel_wakeups_total{channel=\"1\"}"), 1);
    EXPECT_EQ(value("vazara_channel_tx_bytes_total{channel=\"1\"}"), 20 + 3);
    double wakeStates = 0;
    for (const char* state : {"asleep", "waking", "awake"}) {
        wakeStates += value("vazara_station_wake_state{channel=\"1\",state=\"" +
                            std::string(state) + "\",station=\"7\"}");
    }
    EXPECT_EQ(wakeStates, 1);

    // /status says the same.
    const Json status = GetStatus(port);
    ASSERT_EQ(status["channels"].size(), 1u);
    EXPECT_EQ(status["channels"][0]["rx_bytes"], radio.Sent());
    EXPECT_EQ(status["channels"][0]["frames"], 4);
    EXPECT_EQ(status["channels"][0]["port_state"], "open");
    EXPECT_EQ(status["recent_frames"].size(), 4u);
    EXPECT_EQ(host.Stop(), 0) << host.StderrText();
}

TEST(VhfhostStatusLine, EveryFewSecondsAndOnSigusr1AsTextOrJson) {
    {
        VhfhostProcess host(
            {"demo", "--seconds", "30", "-q", "--format", "text", "--stats", "0.2"});
        int lines = 0;
        EXPECT_TRUE(host.WaitStderr([&](const std::string& l) {
            lines += l.rfind("vhfhost: status: ch 3 SAMPLES memory open | ", 0) == 0 ? 1 : 0;
            return lines == 3;
        })) << host.StderrText();
        EXPECT_EQ(host.Stop(SIGINT), 0) << host.StderrText();
    }
    VhfhostProcess host({"demo", "--seconds", "30", "-q"});
    // Channel 1 has opened its port and passed once when it wakes the demo's RTU.
    ASSERT_TRUE(host.WaitStderr(
        [](const std::string& l) { return l == "[ch 1] radio 1,0,2 send wakeup stream"; }));
    kill(host.Pid(), SIGUSR1);
    std::vector<Json> reports;
    EXPECT_TRUE(host.WaitStderr([&](const std::string& l) {
        if (l.rfind("{\"status\":", 0) == 0) {
            reports.push_back(Json::parse(l));
        }
        return reports.size() == 3;  // one line a channel
    })) << host.StderrText();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0]["status"], "channel");
    EXPECT_EQ(reports[2]["channel"], 3);
    EXPECT_EQ(reports[0]["port_state"], "open");
    ASSERT_EQ(reports[2]["rejected_bytes"].size(), 2u);
    EXPECT_EQ(reports[2]["rejected_bytes"][1]["protocol"], "TEXT");
    EXPECT_EQ(host.Stop(SIGINT), 0) << host.StderrText();  // SIGUSR1 did not end it
}

TEST(VhfhostHttp, OffUnlessAskedAndABadAddressIsOneLine) {
    VhfhostProcess off({"demo", "--seconds", "0.5", "-q"});
    EXPECT_EQ(off.Wait(), 0);
    EXPECT_THAT(off.StderrText(), ::testing::Not(HasSubstr("status on")));

    VhfhostProcess bad({"demo", "--seconds", "5", "-q", "--http", "web.lan:8080"});
    EXPECT_EQ(bad.Wait(), 64);  // a usage error
    EXPECT_THAT(bad.StderrText(),
                HasSubstr("--http: \"web.lan:8080\": the host must be localhost or a numeric "
                          "IPv4 or IPv6 address\n"));

    // A port in use is refused, not shared with the program that has it.
    VhfhostProcess first({"demo", "--seconds", "60", "-q", "--http", "127.0.0.1:0"});
    const int port = StatusPort(first);
    ASSERT_NE(port, 0) << first.StderrText();
    const std::string taken = "127.0.0.1:" + std::to_string(port);
    VhfhostProcess second({"demo", "--seconds", "5", "-q", "--http", taken});
    EXPECT_EQ(second.Wait(), 69);  // EX_UNAVAILABLE
    EXPECT_THAT(second.StderrText(), HasSubstr("vhfhost: cannot listen on " + taken + ": "));
    EXPECT_EQ(first.Stop(SIGINT), 0);
}

// A client socket to the endpoint, connected without waiting.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

// True once the server closed the connection (end of stream or reset).
bool ClosedByServer(int fd, std::chrono::milliseconds wait, std::string* got = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait.count() == 0 ? 0 : 50) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return n == 0 || errno != EAGAIN;
        }
        if (got != nullptr) {
            got->append(buffer, static_cast<std::size_t>(n));
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

int ProcCount(pid_t pid, const char* what) {
    if (std::string(what) == "fd") {
        int n = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            ++n;
        }
        return n;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

TEST(VhfhostHttp, SlowAndFloodingClientsCostBoundedThreadsAndDescriptors) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
    const int flood = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 2200) - 200);

    VhfhostProcess host({"demo", "--seconds", "120", "--http", "127.0.0.1:0"});
    const int port = StatusPort(host);
    ASSERT_NE(port, 0) << host.StderrText();
    ASSERT_FALSE(GetStatus(port).is_null());
    Drain(host, 300ms);
    const int threads = ProcCount(host.Pid(), "Threads");
    const int fds = ProcCount(host.Pid(), "fd");

    // A header far beyond the request's budget: the server reads its share and hangs up.
    const int huge = Connect(port);
    ASSERT_TRUE(WaitWritable(huge, 2s));
    const std::string start = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ";
    (void)send(huge, start.data(), start.size(), MSG_NOSIGNAL);
    const std::string chunk(65536, 'a');
    for (int i = 0; i < 16 && send(huge, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0; ++i) {
    }
    std::string answer;
    EXPECT_TRUE(ClosedByServer(huge, 15s, &answer));
    EXPECT_THAT(answer, ::testing::AnyOf("", ::testing::StartsWith("HTTP/1.1 4")));
    close(huge);

    // Half requests and a flood of idle connections: the server reads at most 64 heads at
    // once (each until its deadline) and answers every connection beyond them 503 at once.
    std::vector<int> half;
    for (int i = 0; i < 4; ++i) {
        half.push_back(Connect(port));
        ASSERT_TRUE(WaitWritable(half.back(), 2s));
        const std::string part = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        (void)send(half.back(), part.data(), part.size(), MSG_NOSIGNAL);
    }
    // Connections come in batches smaller than the listen backlog, so that none is lost
    // to the kernel's SYN handling and each reaches the server; none is closed here.
    std::vector<int> idle;
    int closed = 0;
    const auto reap = [&] {
        for (int& fd : idle) {
            if (fd >= 0 && ClosedByServer(fd, 0ms)) {
                close(fd);
                fd = -1;
                ++closed;
            }
        }
    };
    const std::size_t framesBefore = JsonLines(host);
    constexpr int kHeld = 64 + 4;  // the heads being read, and a little room
    for (int batch = 0; batch < flood / 100; ++batch) {
        for (int i = 0; i < 100; ++i) {
            idle.push_back(Connect(port));
        }
        // Batch 0 stops at the first connection turned away: the server reads as many
        // heads as it will from then on.
        const auto until = std::chrono::steady_clock::now() + 15s;
        const auto waiting = [&] {
            return batch == 0 ? closed == 0 : static_cast<int>(idle.size()) - closed > kHeld;
        };
        while (waiting() && std::chrono::steady_clock::now() < until) {
            Drain(host, 20ms);
            reap();
        }
        if (batch == 0) {
            // More clients than it reads: whatever room heads that timed out meanwhile
            // left, the rest are answered 503. The answer comes before the request is read: these
            // clients send none, so that the close after the answer cannot reset it.
            std::vector<int> late;
            for (int i = 0; i < 20; ++i) {
                late.push_back(Connect(port));
            }
            int busy = 0;
            for (int fd : late) {
                answer.clear();
                if (ClosedByServer(fd, busy == 0 ? 5s : 100ms, &answer) &&
                    answer.rfind("HTTP/1.1 503 ", 0) == 0) {
                    ++busy;
                }
                close(fd);
            }
            EXPECT_GE(busy, 20 - 16) << "turned away before " << closed;
        }
    }
    EXPECT_GE(closed, flood / 100 * 100 - kHeld);
    EXPECT_LE(ProcCount(host.Pid(), "Threads"), threads + 2);  // no thread per connection
    EXPECT_LE(ProcCount(host.Pid(), "fd"), fds + 2 + kHeld + 8);

    // The heads never finished are dropped at their deadline: no descriptor stays.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (closed < static_cast<int>(idle.size()) && std::chrono::steady_clock::now() < until) {
        Drain(host, 50ms);
        reap();
    }
    EXPECT_EQ(closed, static_cast<int>(idle.size()));
    EXPECT_LE(ProcCount(host.Pid(), "fd"), fds + 2);

    // The channels went on all the while: a new frame line comes.
    std::size_t lines = 0;
    EXPECT_TRUE(host.WaitStdout(
        [&](const std::string& line) { return line.starts_with('{') && ++lines > framesBefore; },
        VhfhostProcess::kWait));

    // Once the clients go, the endpoint serves again.
    for (int fd : idle) {
        if (fd >= 0) {
            close(fd);
        }
    }
    for (int fd : half) {
        close(fd);
    }
    Json status;
    for (int i = 0; i < 100 && status.is_null(); ++i) {
        Drain(host, 100ms);
        status = GetStatus(port);
    }
    EXPECT_FALSE(status.is_null());
    EXPECT_EQ(host.Stop(SIGINT), 0) << host.StderrText();
}

std::string FindOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = end + 1;
    }
    return {};
}

std::string Field(const std::string& row, const std::string& field) {
    std::smatch m;
    const std::regex re("data-field=\"" + field + "\"(?: data-value=\"([^\"]*)\")?>([^<]*)<");
    if (!std::regex_search(row, m, re)) {
        return "?";
    }
    return m[1].matched ? m[1].str() : m[2].str();
}

// The page as headless Chromium has it after a few seconds of (virtual) time.
std::string DumpDom(const std::string& chromium, int port) {
    TempDir profile;
    const std::string command =
        "timeout 90 " + chromium +
        " --headless --disable-gpu --disable-quic --no-first-run"
        " --disable-background-networking --disable-component-update --disable-sync" +
        (geteuid() == 0 ? " --no-sandbox" : "") + " --user-data-dir=" + profile.Path() +
        " --virtual-time-budget=5000 --dump-dom http://127.0.0.1:" + std::to_string(port) +
        "/ 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::string dom;
    char buffer[8192];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        dom.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0);
    return dom;
}

TEST(VhfhostStatusPage, ChromiumShowsWhatStatusSays) {
    const std::string chromium = FindOnPath("chromium");
    if (chromium.empty()) {
        GTEST_SKIP() << "chromium is not on PATH (Debian package chromium)";
    }
    VhfhostProcess host({"demo", "--seconds", "120", "-q", "--http", "127.0.0.1:0"});
    const int port = StatusPort(host);
    ASSERT_NE(port, 0) << host.StderrText();
    Drain(host, 1500ms);  // a few slots of frames

    const Json before = GetStatus(port);
    const std::string dom = DumpDom(chromium, port);
    const Json after = GetStatus(port);
    ASSERT_FALSE(before.is_null());
    ASSERT_FALSE(after.is_null());

    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom, m, std::regex(R"re(id="updated" data-count="(\d+)")re")))
        << dom;
    EXPECT_GE(std::stoi(m[1]), 1) << "the page never read /status";
    EXPECT_THAT(dom, ::testing::Not(HasSubstr("id=\"error\" class=\"shown\"")));

    // Each channel as the page shows it lies between the two readings of /status.
    for (std::size_t i = 0; i < after["channels"].size(); ++i) {
        const Json& a = before["channels"][i];
        const Json& b = after["channels"][i];
        const std::string number = std::to_string(b["channel"].get<int>());
        ASSERT_TRUE(
            std::regex_search(dom, m, std::regex("<tr data-channel=\"" + number + "\">(.*?)</tr>")))
            << number;
        const std::string row = m[1];
        const int frames = std::stoi(Field(row, "frames"));
        EXPECT_GE(frames, a["frames"].get<int>()) << number;
        EXPECT_LE(frames, b["frames"].get<int>()) << number;
        EXPECT_EQ(Field(row, "port_state"), b["port_state"]) << number;
        EXPECT_THAT(row, HasSubstr("<polyline points=\"")) << number;

        const std::regex station("<tr data-channel=\"" + number + "\" data-station=\"");
        const auto shown = std::distance(std::sregex_iterator(dom.begin(), dom.end(), station),
                                         std::sregex_iterator());
        EXPECT_GE(shown, static_cast<long>(a["stations"].size())) << number;
        EXPECT_LE(shown, static_cast<long>(b["stations"].size())) << number;
    }
    // Channel 1's configured RTU with its radio state and queue.
    ASSERT_TRUE(std::regex_search(
        dom, m, std::regex("<tr data-channel=\"1\" data-station=\"20\">(.*?)</tr>")));
    EXPECT_THAT(Field(m[1], "wake"), ::testing::AnyOf("asleep", "waking", "awake"));
    EXPECT_EQ(Field(m[1], "commands_waiting"), "0");

    for (const Json& r : after["rejected_bytes"]) {
        const std::string protocol = r["protocol"];
        ASSERT_TRUE(std::regex_search(
            dom, m, std::regex("<tr data-protocol=\"" + protocol + "\">(.*?)</tr>")));
        EXPECT_LE(std::stoull(Field(m[1], "total")), r["total"].get<std::uint64_t>());
    }
    const std::size_t table = dom.find("<table id=\"recent\">");
    const std::size_t body = dom.find("<tbody>", table);
    ASSERT_NE(body, std::string::npos);
    const std::string recent = dom.substr(body, dom.find("</tbody>", body) - body);
    long rows = 0;
    for (std::size_t at = recent.find("<tr>"); at != std::string::npos;
         at = recent.find("<tr>", at + 1)) {
        ++rows;
    }
    EXPECT_GT(rows, 0);
    EXPECT_LE(rows, 20);
    EXPECT_EQ(host.Stop(SIGINT), 0) << host.StderrText();
}

TEST(VhfhostStatusPage, ALostPortIsMarkedAndCounted) {
    const std::string chromium = FindOnPath("chromium");
    if (chromium.empty()) {
        GTEST_SKIP() << "chromium is not on PATH (Debian package chromium)";
    }
    TempDir dir;
    Radio radio;
    const std::string config =
        dir.File("site.toml", "[[channel]]\nnumber = 4\nport = \"" + radio.Address() + "\"\n");
    VhfhostProcess host({"run", config, "--http", "127.0.0.1:0", "--reopen-ms", "50"});
    ASSERT_TRUE(radio.Accept());
    const int port = StatusPort(host);
    ASSERT_NE(port, 0) << host.StderrText();
    radio.Unplug();
    ASSERT_TRUE(host.WaitStderr([](const std::string& l) {
        return l.rfind("[ch 4] port 0,4,1 ", 0) == 0;
    })) << host.StderrText();

    const Json status = GetStatus(port);
    ASSERT_EQ(status["channels"].size(), 1u);
    EXPECT_EQ(status["channels"][0]["port_state"], "down");
    EXPECT_EQ(status["channels"][0]["port_losses"], 1);

    const std::string dom = DumpDom(chromium, port);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(dom, m, std::regex("<tr data-channel=\"4\" class=\"bad\">(.*?)</tr>")))
        << dom;
    EXPECT_EQ(Field(m[1], "port_state"), "down");
    EXPECT_THAT(m[1].str(), HasSubstr("<span class=\"pill bad\">down</span>"));
    EXPECT_EQ(host.Stop(), 0) << host.StderrText();
}

}  // namespace
