// What an operator alerts on: /healthz following the broker leg, the legs' and the
// process's metrics scraped by a real Prometheus, requests the endpoint refuses at once,
// slow clients that cannot blind it, and its basic authentication.

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "Broker.h"
#include "Spawn.h"
#include "TempDir.h"
#include "VhfhostProcess.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vztest::VhfhostProcess;

// Waits for the program's own line naming its status address and takes the port from it, since the
// tests ask for port 0 and the system picks one. The prefix stops at "http", so an https address
// matches too. A line holding ":41873/ " gives 41873; no such line, or one without a port, gives
// 0, which callers treat as failure.
int StatusPort(VhfhostProcess& host) {
    const std::optional<std::string> line = host.WaitStderr(
        [](const std::string& l) { return l.rfind("vhfhost: status on http", 0) == 0; });
    std::smatch m;
    // The match refers into the text of `line`, so that string has to outlive the use of m[1].
    return line && std::regex_search(*line, m, std::regex(R"(:(\d+)/ )")) ? std::stoi(m[1]) : 0;
}

// The predicate accepts no line, so the call serves for its reading and its wait, and its result
// is dropped. Tests use it to keep the program's output consumed while they are busy with
// something else.
void Drain(VhfhostProcess& host, std::chrono::milliseconds wait) {
    host.WaitStderr([](const std::string&) { return false; }, wait);
}

// Makes a new client, and so a new connection, for each request. The result is false when no
// response came, so callers test it before reading the status. Credentials go out only when `user`
// is given, and `password` must then be non-null as well.
httplib::Result Get(int port, const char* path, const char* user = nullptr,
                    const char* password = nullptr) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(15);
    if (user != nullptr) {
        client.set_basic_auth(user, password);
    }
    return client.Get(path);
}

// Polls /healthz, draining the program's output meanwhile, until it answers `status`.
bool WaitHealth(VhfhostProcess& host, int port, int status, std::string* body = nullptr) {
    // The pauses alone allow about 30 seconds, 300 times 100 ms; time spent in the requests comes
    // on top. A failed request counts as one more try, not as an error.
    for (int i = 0; i < 300; ++i) {
        const httplib::Result res = Get(port, "/healthz");
        if (res && res->status == status) {
            // Written only on the awaited status, so after a timeout the caller's string still
            // holds its earlier text.
            if (body != nullptr) {
                *body = res->body;
            }
            return true;
        }
        Drain(host, 100ms);
    }
    return false;
}

// Opens a raw loopback connection for requests an HTTP client would not send, such as unfinished
// ones. The caller owns the descriptor and closes it; -1 means the connection failed.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes, or what came within `wait`.
std::string Answer(int fd, std::chrono::milliseconds wait = 20s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Short 100 ms waits let the loop look at the deadline again even when the server stays
        // silent. A timeout and a poll error are both just tried again until then.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative value an error such as a reset; either way the
        // text received so far is returned.
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Repeats send because one call may take only part of a long text. It gives up quietly when the
// peer has closed, which is expected where the server answers before the whole request is sent;
// MSG_NOSIGNAL makes that an error return instead of a SIGPIPE that would end the test program.
void SendAll(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        at += static_cast<std::size_t>(n);
    }
}

TEST(VhfhostHealth, TurnsUnhealthyWhileTheBrokerIsRefusedAndBackWhenItReturns) {
    vztest::TempDir dir("vz-health");
    vztest::Broker broker;  // not started yet: its port refuses connections
    VhfhostProcess host({"demo", "--seconds", "120", "-q", "--http", "127.0.0.1:0", "--store",
                         dir.Path("frames.db"), "--mqtt", broker.Url()});
    const int port = StatusPort(host);
    ASSERT_NE(port, 0) << host.StderrText();

    std::string reason;
    // This must come before broker.Start(): the first half of the test needs the refused
    // connection to show up as 503 with its reason.
    ASSERT_TRUE(WaitHealth(host, port, 503, &reason)) << host.StderrText();
    EXPECT_THAT(reason, HasSubstr("broker: cannot reach the broker 127.0.0.1:"));
    const httplib::Result down = Get(port, "/metrics");
    ASSERT_TRUE(down);
    // The leading newline ties the name to the start of a line, so HELP and TYPE lines do not
    // match, and the trailing one makes the value exactly 0.
    EXPECT_THAT(down->body, HasSubstr("\nvazara_mqtt_connected 0\n"));
    EXPECT_THAT(down->body, HasSubstr("\nvazara_healthy 0\n"));

    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(WaitHealth(host, port, 200, &reason)) << host.StderrText();
    EXPECT_EQ(reason, "ok\n");
    const httplib::Result up = Get(port, "/metrics");
    ASSERT_TRUE(up);
    EXPECT_THAT(up->body, HasSubstr("\nvazara_mqtt_connected 1\n"));
    // Asks for a first digit other than zero: 12 passes, 0 does not, so at least one frame must
    // have reached the store.
    EXPECT_THAT(up->body, ::testing::ContainsRegex("\nvazara_store_written_frames_total [1-9]"));
    EXPECT_EQ(host.Stop(SIGINT), 0) << host.StderrText();
}

// The requests the endpoint answers without a worker and without waiting for the rest.
TEST(VhfhostHttp, RefusesWhatItCannotServeAtOnce) {
    VhfhostProcess host({"demo", "--seconds", "120", "-q", "--no-store", "--http", "127.0.0.1:0"});
    const int port = StatusPort(host);
    ASSERT_NE(port, 0) << host.StderrText();
    const struct {
        const char* what;
        std::string request;
        const char* answer;
    } cases[] = {
        // A body is announced and never sent: the answer does not wait for it.
        {"post", "POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"delete", "DELETE / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"long url", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 414 URI Too Long\r\n"},
        {"long headers",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        // The long cases carry 1 << 20, that is 1048576, filler bytes, so the server may refuse
        // and close while this is still sending. The answer is read regardless of how much was
        // sent.
        SendAll(fd, c.request);
        const std::string answer = Answer(fd);
        close(fd);
        EXPECT_THAT(answer, ::testing::StartsWith(c.answer));
        // A 405 answer must also name the methods that are allowed; the 414 and 431 cases skip
        // this.
        if (std::string(c.answer).find("405") != std::string::npos) {
            EXPECT_THAT(answer, HasSubstr("\r\nAllow: GET\r\n"));
        }
        Drain(host, 10ms);
    }
    EXPECT_EQ(host.Stop(SIGINT), 0) << host.StderrText();
}

TEST(VhfhostHttp, TwentySlowClientsLeaveMetricsAnswering) {
    VhfhostProcess host({"demo", "--seconds", "120", "-q", "--no-store", "--http", "127.0.0.1:0"});
    const int port = StatusPort(host);
    ASSERT_NE(port, 0) << host.StderrText();
    std::vector<int> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(Connect(port));
        ASSERT_GE(slow.back(), 0);
        SendAll(slow.back(), "GET /metrics HTTP/1.1\r\nHo");  // and then a byte now and then
    }
    for (int round = 0; round < 5; ++round) {
        for (int fd : slow) {
            // Each round lengthens the unfinished header name by a byte: after five rounds it
            // reads "Hosssss", still with no colon or line end, so the request head stays
            // incomplete while the normal request below must succeed.
            SendAll(fd, "s");
        }
        const httplib::Result res = Get(port, "/metrics");
        ASSERT_TRUE(res) << "round " << round;
        EXPECT_EQ(res->status, 200);
        EXPECT_THAT(res->body, HasSubstr("vazara_channel_frames_total"));
        Drain(host, 10ms);
    }
    // A head that does not end in time is answered and closed, not kept.
    for (int fd : slow) {
        // Nothing more is sent from here on, so the server's own time limit has to end these
        // requests. Answer waits up to 20 seconds for each one.
        EXPECT_THAT(Answer(fd), ::testing::StartsWith("HTTP/1.1 408 "));
        close(fd);
    }
    EXPECT_EQ(host.Stop(SIGINT), 0) << host.StderrText();
}

TEST(VhfhostHttp, UsersOfTheFileOnlyAndAWarningWhereOthersCouldRead) {
    vztest::TempDir dir("vz-auth");
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // The null pointer lets the library draw the random bytes itself. Cost 4 is the lowest bcrypt
    // allows, 2^4 = 16 rounds, which keeps the logins quick.
    ASSERT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
    crypt_data data{};
    // The returned hash points into `data`, so `data` must stay alive and unchanged until the hash
    // is written to the file.
    const char* hash = crypt_r("s3cret", salt, &data);
    ASSERT_NE(hash, nullptr);
    // crypt_r can report failure with a short string starting with "*" instead of null, so the
    // prefix is checked too.
    ASSERT_EQ(std::string(hash).rfind("$2b$", 0), 0u);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program starts and reads it.
    std::ofstream(dir.Path("users")) << "# name:bcrypt hash\nops:" << hash << "\n";
    std::ofstream(dir.Path("site.toml"))
        << "[http]\nlisten = \"127.0.0.1:0\"\nusers = \"" << dir.Path("users") << "\"\n";

    VhfhostProcess host({"run", "--no-store", "--seconds", "120", dir.Path("site.toml")});
    const int port = StatusPort(host);
    ASSERT_NE(port, 0) << host.StderrText();
    const httplib::Result none = Get(port, "/metrics");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    EXPECT_THAT(none->get_header_value("WWW-Authenticate"), HasSubstr("Basic"));
    const httplib::Result wrong = Get(port, "/metrics", "ops", "guess");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    const httplib::Result right = Get(port, "/metrics", "ops", "s3cret");
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200);
    EXPECT_EQ(host.Stop(SIGINT), 0) << host.StderrText();
    // Looked at after Stop, so a warning printed at any time during the run would be found.
    EXPECT_THAT(host.StderrText(), ::testing::Not(HasSubstr("open to other machines")));

    VhfhostProcess open({"demo", "--seconds", "120", "-q", "--no-store", "--http", "0.0.0.0:0"});
    ASSERT_NE(StatusPort(open), 0) << open.StderrText();
    // Waits for the warning instead of searching the text at once, as it need not have been
    // printed by the time the port is known.
    EXPECT_TRUE(open.WaitStderr([](const std::string& l) {
        return l.find("warning: the status endpoint on 0.0.0.0 is open to other machines") !=
               std::string::npos;
    }));
    EXPECT_EQ(open.Stop(SIGINT), 0) << open.StderrText();
}

int Shell(const std::string& command, std::string& out);

// With a certificate the endpoint speaks TLS only, and with users asks for a login; over
// both, a remote address warns of nothing.
TEST(VhfhostHttp, OverTlsWithACertificateAndItsUsersOnly) {
    std::string out;
    if (Shell("command -v openssl && command -v curl", out) != 0) {
        GTEST_SKIP() << "openssl or curl is not installed";
    }
    vztest::TempDir dir("vz-tls");
    // Shell appends to its output string, so the paths found above are cleared to leave only
    // openssl's words for the failure message.
    out.clear();
    ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-subj /CN=localhost -days 1 -keyout " +
                        dir.Path("key.pem") + " -out " + dir.Path("cert.pem"),
                    out),
              0)
        << out;
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
    crypt_data data{};
    std::ofstream(dir.Path("users")) << "ops:" << crypt_r("s3cret", salt, &data) << "\n";
    std::ofstream(dir.Path("site.toml"))
        << "[http]\nlisten = \"0.0.0.0:0\"\nusers = \"" << dir.Path("users") << "\"\ncert = \""
        << dir.Path("cert.pem") << "\"\nkey = \"" << dir.Path("key.pem") << "\"\n";
    VhfhostProcess host({"run", "--no-store", "--seconds", "120", dir.Path("site.toml")});
    // Checks the scheme separately, because StatusPort would accept a plain http line as well.
    ASSERT_TRUE(host.WaitStderr([](const std::string& l) {
        return l.rfind("vhfhost: status on https://", 0) == 0;
    })) << host.StderrText();
    const int port = StatusPort(host);
    ASSERT_NE(port, 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/metrics";
    const struct {
        std::string options;
        const char* code;
    } cases[] = {
        {"--user ops:s3cret", "200"},
        {"--user ops:guess", "401"},
        {"", "401"},
    };
    for (const auto& c : cases) {
        std::string code;
        // -k accepts the self-signed certificate. The body goes to /dev/null, so `code` receives
        // just the status number from -w.
        Shell("curl -sk -o /dev/null -w '%{http_code}' --max-time 20 " + c.options + " " + url,
              code);
        EXPECT_EQ(code, c.code) << c.options;
    }
    std::string body;
    Shell("curl -sk --max-time 20 --user ops:s3cret " + url, body);
    EXPECT_THAT(body, HasSubstr("vazara_build_info"));
    // Plain HTTP gets no answer from it.
    std::string plain;
    Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 20 http://127.0.0.1:" +
              std::to_string(port) + "/metrics",
          plain);
    // curl prints 000 when it received no HTTP response at all, as opposed to a refusal with a
    // status.
    EXPECT_EQ(plain, "000");
    EXPECT_EQ(host.Stop(SIGINT), 0) << host.StderrText();
    EXPECT_THAT(host.StderrText(), ::testing::Not(HasSubstr("open to other machines")));
}

// A shell command's status and what it printed.
int Shell(const std::string& command, std::string& out) {
    // The added redirection belongs to the last command of the text; in "a && b" only the errors
    // of b are captured with its output.
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    const int status = pclose(pipe);
    // A command ended by a signal has no exit status and gives -1, which no normal exit (0 to 255)
    // can be mistaken for.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A port no one listens on just now.
int FreePort() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding with port 0 makes the system choose a free port, and getsockname then reads which
    // one it was.
    const bool ok = bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    // Closing frees the port for the caller, but another process may take it first, so the caller
    // must be ready to try again.
    close(probe);
    return ok ? ntohs(addr.sin_port) : 0;
}

// Debian's Prometheus in the background, its log in the test's folder; ended at the end.
class Prometheus {
public:
    ~Prometheus() { Stop(); }

    // Starts it and waits until it says it serves; `meanwhile` runs between looks.
    void Start(const vztest::TempDir& dir, int port, const std::function<void()>& meanwhile) {
        // The same object is started again after a failed attempt, so an earlier process is ended
        // first.
        Stop();
        m_log = dir.Path("prometheus.log");
        std::string out;
        // The shell starts the server in the background, prints its process id and exits. The
        // server's own output must go to the log: if it kept the pipe open, Shell would read on
        // until the server ended.
        Shell("prometheus --config.file=" + dir.Path("prometheus.yml") + " --storage.tsdb.path=" +
                  dir.Path("tsdb") + " --web.listen-address=127.0.0.1:" + std::to_string(port) +
                  " >" + m_log + " 2>&1 </dev/null & echo $!",
              out);
        // Output that is not a number gives 0, which skips the loop below and leaves Running()
        // false.
        m_pid = std::atoi(out.c_str());
        for (int i = 0; i < 300 && m_pid > 0; ++i) {
            const std::string log = Log();
            if (log.find("Server is ready to receive web requests") != std::string::npos) {
                m_running = true;
                return;
            }
            // Signal 0 delivers nothing and only tells whether the process still exists.
            if (kill(m_pid, 0) != 0) {
                break;  // it ended: most likely the port was taken
            }
            meanwhile();
        }
        Stop();
    }
    bool Running() const { return m_running; }
    std::string Log() const {
        std::ifstream in(m_log);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    void Stop() {
        // The guard matters: kill with process id 0 would signal the test's own process group.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            // The server is not a child of the test, as the shell between them has exited, so
            // waitpid cannot be used. Its disappearance is polled instead, for up to 100 times 20
            // ms, or 2 seconds.
            for (int i = 0; i < 100 && kill(m_pid, 0) == 0; ++i) {
                usleep(20000);
            }
        }
        m_pid = 0;
        m_running = false;
    }

private:
    std::string m_log;
    int m_pid = 0;
    bool m_running = false;
};

TEST(VhfhostMetrics, PrometheusScrapesThemAndAnswersAQueryOnAFrameCounter) {
    std::string ignored;
    if (Shell("command -v prometheus && command -v promtool", ignored) != 0) {
        GTEST_SKIP() << "prometheus is not installed";
    }
    vztest::TempDir dir("vz-prometheus");
    VhfhostProcess host({"demo", "--seconds", "300", "-q", "--store", dir.Path("frames.db"),
                         "--http", "127.0.0.1:0"});
    const int port = StatusPort(host);
    ASSERT_NE(port, 0) << host.StderrText();

    const httplib::Result metrics = Get(port, "/metrics");
    ASSERT_TRUE(metrics);
    std::ofstream(dir.Path("metrics.txt")) << metrics->body;
    std::string lint;
    EXPECT_EQ(Shell("promtool check metrics < " + dir.Path("metrics.txt"), lint), 0) << lint;
    for (const char* family :
         {"vazara_build_info", "vazara_store_written_frames_total", "vazara_store_file_bytes",
          "process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
          "process_start_time_seconds"}) {
        EXPECT_THAT(metrics->body, HasSubstr(std::string("\n") + family)) << family;
    }

    // Prometheus on a port of its own; a port taken meanwhile is tried again.
    std::ofstream(dir.Path("prometheus.yml"))
        << "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: vhfhost\n"
        << "    static_configs:\n      - targets: ['127.0.0.1:" << port << "']\n";
    // Declared after `dir` and `host`, so it is destroyed first and the server is stopped before
    // its folder goes away.
    Prometheus prometheus;
    int apiPort = 0;
    for (int attempt = 0; attempt < 5 && !prometheus.Running(); ++attempt) {
        apiPort = FreePort();
        prometheus.Start(dir, apiPort, [&] { Drain(host, 100ms); });
    }
    ASSERT_TRUE(prometheus.Running()) << prometheus.Log();

    std::string answer;
    // The name appears in the answer only once a sample has been scraped, so an empty but
    // successful result keeps the loop going.
    for (int i = 0; i < 300 && answer.find("\"vazara_channel_frames_total\"") == std::string::npos;
         ++i) {
        Drain(host, 100ms);
        httplib::Client api("127.0.0.1", apiPort);
        // Grouping by __name__ keeps the metric's name in the result, which a plain sum would
        // drop; the %20 are the query's spaces.
        const httplib::Result res =
            api.Get("/api/v1/query?query=sum%20by%20(__name__)(vazara_channel_frames_total)");
        // A failed request resets the answer to empty, so an earlier one is not judged in its
        // place.
        answer = res && res->status == 200 ? res->body : "";
    }
    EXPECT_THAT(answer, HasSubstr("\"status\":\"success\""));
    EXPECT_THAT(answer, HasSubstr("\"vazara_channel_frames_total\"")) << answer;
    EXPECT_EQ(host.Stop(SIGINT), 0) << host.StderrText();
}

}  // namespace
