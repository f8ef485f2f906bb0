#pragma once
// A real mosquitto broker for the tests, on a free port of 127.0.0.1 (another one when a
// process takes it first) with a configuration and a persistence file of its own in a
// temporary directory, and a subscriber (libmosquitto) that keeps every message it gets.
// Every wait is bounded.

#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FdIo.h"
#include "TempDir.h"

extern char** environ;

namespace vztest {

inline constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

class Broker {
public:
    // `extra`: more configuration lines (e.g. "allow_anonymous false").
    explicit Broker(const std::string& extra = "allow_anonymous true\n") : m_extra(extra) {
        PickPort();
    }
    ~Broker() { Stop(); }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Once handed out (or the broker started), the port stays the broker's for good.
    std::uint16_t Port() const {
        m_bPortGiven = true;
        return m_port;
    }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(Port()); }

    // Starts it and waits until it listens. A port that another process took meanwhile is
    // given up for another while nobody has been told the port; otherwise the start is
    // tried again until the port is free.
    bool Start() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            switch (Launch(deadline)) {
                case Launched::Listening:
                    m_bPortGiven = true;
                    return true;
                case Launched::PortTaken:
                    if (m_bPortGiven) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    } else {
                        PickPort();
                    }
                    break;
                case Launched::Failed:
                    return false;
            }
        }
        return false;
    }
    // SIGTERM (it saves its sessions and queued messages) and waits for the end.
    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    enum class Launched { Listening, PortTaken, Failed };

    // A port that was free a moment ago, and the configuration for it.
    void PickPort() {
        const int fd = ListenLoopback(m_port);
        if (fd >= 0) {
            ::close(fd);
        }
        std::ofstream(m_dir / "mosquitto.conf")
            << "listener " << m_port << " 127.0.0.1\n"
            << "persistence true\npersistence_location " << m_dir.string() << "/\n"
            << "max_queued_messages 0\nlog_dest file " << Log().string() << "\n"
            << m_extra;
        if (::geteuid() == 0) {
            // As root it would run as "mosquitto", which cannot write the directory.
            std::ofstream(m_dir / "mosquitto.conf", std::ios::app) << "user root\n";
        }
    }

    std::filesystem::path Log() const { return m_dir / "log"; }

    // What the broker's log says after `from` bytes.
    std::string LogSince(std::uintmax_t from) const {
        std::ifstream in(Log(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from));
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // One start: it says in its log that it runs (listening), or it ends, saying why.
    Launched Launch(std::chrono::steady_clock::time_point deadline) {
        std::error_code ec;
        const std::uintmax_t from =
            std::filesystem::exists(Log(), ec) ? std::filesystem::file_size(Log(), ec) : 0;
        const std::string conf = (m_dir / "mosquitto.conf").string();
        std::vector<char*> argv{const_cast<char*>(kMosquitto), const_cast<char*>("-c"),
                                const_cast<char*>(conf.c_str()), nullptr};
        // Its own notes go to its log file; what it says before that is dropped.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&m_pid, kMosquitto, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            return Launched::Failed;
        }
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return LogSince(from).find("Address already in use") != std::string::npos
                           ? Launched::PortTaken
                           : Launched::Failed;
            }
            if (LogSince(from).find(" running") != std::string::npos) {
                return Launched::Listening;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Stop();
        return Launched::Failed;
    }

    TempDir m_temp{"vzbroker"};
    const std::filesystem::path m_dir = m_temp.Dir();
    const std::string m_extra;
    std::uint16_t m_port = 0;
    mutable bool m_bPortGiven = false;
    pid_t m_pid = -1;
};

// A persistent session (clean_session false, QoS 1): the broker keeps what comes for it
// while it is away, across a restart of the broker too.
class Subscriber {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained;
    };

    Subscriber(const Broker& broker, std::string filter, const std::string& id,
               bool persistent = true)
        : m_filter(std::move(filter)) {
        mosquitto_lib_init();
        m_client = mosquitto_new(id.c_str(), !persistent, this);
        mosquitto_connect_callback_set(m_client, [](mosquitto* m, void* self, int rc) {
            auto* s = static_cast<Subscriber*>(self);
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, s->m_filter.c_str(), 1);
            }
        });
        mosquitto_subscribe_callback_set(
            m_client, [](mosquitto*, void* self, int, int, const int*) {
                static_cast<Subscriber*>(self)->Note([](Subscriber& s) { s.m_subscribed = true; });
            });
        mosquitto_message_callback_set(
            m_client, [](mosquitto*, void* self, const mosquitto_message* m) {
                static_cast<Subscriber*>(self)->Note([m](Subscriber& s) {
                    s.m_messages.push_back({m->topic,
                                            std::string(static_cast<const char*>(m->payload),
                                                        static_cast<std::size_t>(m->payloadlen)),
                                            m->retain});
                });
            });
        mosquitto_reconnect_delay_set(m_client, 1, 2, false);
        mosquitto_connect_async(m_client, "127.0.0.1", broker.Port(), 30);
        mosquitto_loop_start(m_client);
    }
    ~Subscriber() {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    bool WaitSubscribed(std::chrono::seconds wait = std::chrono::seconds(20)) {
        return WaitUntil([](const Subscriber& s) { return s.m_subscribed; }, wait);
    }
    // Waits until `done` holds for the messages so far.
    bool WaitMessages(const std::function<bool(const std::vector<Message>&)>& done,
                      std::chrono::seconds wait = std::chrono::seconds(60)) {
        return WaitUntil([&done](const Subscriber& s) { return done(s.m_messages); }, wait);
    }
    std::vector<Message> Messages() const {
        std::scoped_lock lock(m_mutex);
        return m_messages;
    }

private:
    template <typename F>
    void Note(F change) {
        {
            std::scoped_lock lock(m_mutex);
            change(*this);
        }
        m_changed.notify_all();
    }
    template <typename P>
    bool WaitUntil(P done, std::chrono::seconds wait) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, wait, [&] { return done(*this); });
    }

    std::string m_filter;
    mosquitto* m_client = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_subscribed = false;
    std::vector<Message> m_messages;
};

}  // namespace vztest
