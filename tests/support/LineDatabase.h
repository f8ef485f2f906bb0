#pragma once
// A real InfluxDB (Debian's influxd) for the tests: on free ports of 127.0.0.1, its
// files in a temporary directory, stopped at the end. It takes line protocol on /write
// and answers /query with JSON. Every wait is bounded.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "FdIo.h"
#include "TempDir.h"

extern char** environ;

namespace vztest {

inline constexpr const char* kInfluxd = "/usr/bin/influxd";

class LineDatabase {
public:
    LineDatabase() {
        // Both held at once, so that they are two ports.
        std::uint16_t rpc = 0;
        const int http = ListenLoopback(m_port);
        const int other = ListenLoopback(rpc);
        for (const int fd : {http, other}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        const std::string dir = m_dir.Dir().string();
        std::ofstream(dir + "/influxd.conf")
            << "reporting-disabled = true\nbind-address = \"127.0.0.1:" << rpc << "\"\n"
            << "[meta]\ndir = \"" << dir << "/meta\"\n"
            << "[data]\ndir = \"" << dir << "/data\"\nwal-dir = \"" << dir << "/wal\"\n"
            << "query-log-enabled = false\n"
            << "[http]\nbind-address = \"127.0.0.1:" << m_port << "\"\nlog-enabled = false\n"
            << "[monitor]\nstore-enabled = false\n[continuous_queries]\nenabled = false\n"
            << "[subscriber]\nenabled = false\n[logging]\nlevel = \"error\"\n";
    }
    ~LineDatabase() { Stop(); }
    LineDatabase(const LineDatabase&) = delete;
    LineDatabase& operator=(const LineDatabase&) = delete;

    static bool Installed() { return ::access(kInfluxd, X_OK) == 0; }

    // Starts it, waits until it answers, and makes the database `db`.
    bool Start(const std::string& db) {
        const std::string conf = m_dir.Dir().string() + "/influxd.conf";
        std::vector<char*> argv{const_cast<char*>(kInfluxd), const_cast<char*>("run"),
                                const_cast<char*>("-config"), const_cast<char*>(conf.c_str()),
                                nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&m_pid, kInfluxd, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;  // it ended: a port taken meanwhile, or no room for its files
                return false;
            }
            if (auto res = Client().Get("/ping"); res && res->status == 204) {
                httplib::Params create{{"q", "CREATE DATABASE \"" + db + "\""}};
                auto made = Client().Post("/query", create);
                return made && made->status == 200;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Writes line protocol; the HTTP status and the server's answer.
    std::pair<int, std::string> Write(const std::string& db, const std::string& lines) {
        auto res = Client().Post("/write?db=" + db + "&precision=ns", lines, "text/plain");
        return res ? std::pair{res->status, res->body} : std::pair{0, std::string("no answer")};
    }

    // The JSON answer of an InfluxQL query.
    std::string Query(const std::string& db, const std::string& q) {
        httplib::Params params{{"db", db}, {"q", q}, {"epoch", "ns"}};
        auto res = Client().Get("/query", params, httplib::Headers{});
        return res ? res->body : std::string();
    }

    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

private:
    httplib::Client Client() const {
        httplib::Client client("127.0.0.1", m_port);
        client.set_connection_timeout(std::chrono::seconds(5));
        client.set_read_timeout(std::chrono::seconds(10));
        return client;
    }

    TempDir m_dir{"vzinflux"};
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace vztest
