#include "apps/vhfhost/status/Http.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/vhfhost/status/Status.h"
#include "apps/vhfhost/status/StatusPage.h"

namespace vhfhost {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 128;

// Set on the accepting thread while it turns away a connection the queue has no room for.
thread_local bool t_turnAway = false;

// A connection's socket with a deadline for its whole life and a budget of bytes it may
// send us. Every wait also watches the server's stop descriptor.
class GuardedStream : public httplib::Stream {
public:
    GuardedStream(int sock, int stopFd, Clock::time_point deadline, std::size_t budget)
        : m_sock(sock), m_stopFd(stopFd), m_deadline(deadline), m_budget(budget) {}

    bool is_readable() const override { return Wait(POLLIN); }
    bool is_writable() const override { return Wait(POLLOUT); }

    ssize_t read(char* ptr, size_t size) override {
        if (m_budget == 0 || !Wait(POLLIN)) {
            return -1;
        }
        const ssize_t n = ::recv(m_sock, ptr, std::min(size, m_budget), 0);
        if (n > 0) {
            m_budget -= static_cast<std::size_t>(n);
        }
        return n;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!Wait(POLLOUT)) {
            return -1;
        }
        return ::send(m_sock, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(::getsockname, ip, port);
    }
    int socket() const override { return m_sock; }

private:
    bool Wait(short events) const {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fds[2] = {{m_sock, events, 0}, {m_stopFd, POLLIN, 0}};
        const int rc = ::poll(fds, 2, static_cast<int>(left.count()));
        return rc > 0 && fds[1].revents == 0 && (fds[0].revents & (events | POLLHUP)) != 0;
    }

    template <class Get>
    void Address(Get get, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ip.clear();
        port = 0;
        if (get(m_sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        }
        ip = text;
    }

    int m_sock;
    int m_stopFd;
    Clock::time_point m_deadline;
    std::size_t m_budget;
};

// One request per connection, through the guarded stream.
class GuardedServer : public httplib::Server {
public:
    GuardedServer(int stopFd, const HttpLimits& limits) : m_stopFd(stopFd), m_limits(limits) {}

    // The library listens with a backlog of 5; a burst of connections should reach the
    // accepting thread (which answers them at once) rather than wait in SYN retries.
    void WidenBacklog(int backlog) { ::listen(svr_sock_, backlog); }

private:
    bool process_and_close_socket(int sock) override {
        if (t_turnAway) {
            static constexpr char kBusy[] =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: "
                "close\r\n\r\n";
            (void)::send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            // Closing with the request unread would reset the connection and could take
            // the answer with it: read what is there first.
            ::shutdown(sock, SHUT_WR);
            char sink[4096];
            (void)::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
            ::close(sock);
            return false;
        }
        GuardedStream stream(sock, m_stopFd,
                             Clock::now() + std::chrono::milliseconds(m_limits.connectionMs),
                             static_cast<std::size_t>(m_limits.requestBytes));
        bool closed = false;
        const bool ok = process_request(stream, true, closed, nullptr);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    int m_stopFd;
    HttpLimits m_limits;
};

// A fixed set of workers and a short queue; what does not fit is turned away on the
// accepting thread without waiting.
class BoundedQueue : public httplib::TaskQueue {
public:
    BoundedQueue(int workers, int queued) : m_limit(static_cast<std::size_t>(queued)) {
        for (int i = 0; i < workers; ++i) {
            m_threads.emplace_back([this] { Work(); });
        }
    }

    void enqueue(std::function<void()> fn) override {
        {
            std::scoped_lock lock(m_mutex);
            if (!m_stopping && m_tasks.size() < m_limit) {
                m_tasks.push_back(std::move(fn));
                m_ready.notify_one();
                return;
            }
        }
        t_turnAway = true;
        fn();
        t_turnAway = false;
    }

    void shutdown() override {
        {
            std::scoped_lock lock(m_mutex);
            m_stopping = true;
        }
        m_ready.notify_all();
        for (std::thread& t : m_threads) {
            t.join();
        }
        m_threads.clear();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
                if (m_tasks.empty()) {
                    return;
                }
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

    const std::size_t m_limit;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
};

void NoStore(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace

struct StatusServer::Impl {
    Impl(const HostCounters& c, const HttpLimits& l)
        : counters(c),
          limits(l),
          stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          server(stopFd, l) {}
    ~Impl() {
        if (stopFd >= 0) {
            close(stopFd);
        }
    }

    const HostCounters& counters;
    HttpLimits limits;
    int stopFd;
    GuardedServer server;
    std::thread thread;
};

StatusServer::StatusServer(const HostCounters& counters, HttpLimits limits)
    : m_impl(std::make_unique<Impl>(counters, limits)) {}

StatusServer::~StatusServer() {
    Stop();
}

bool StatusServer::Start(const ListenAddress& address, std::string& error) {
    Impl& impl = *m_impl;
    GuardedServer& server = impl.server;
    const HttpLimits limits = impl.limits;
    server.new_task_queue = [limits] { return new BoundedQueue(limits.workers, limits.queued); };
    server.set_payload_max_length(static_cast<std::size_t>(limits.requestBytes));
    // The library's default adds SO_REUSEPORT, with which a second program binding the
    // same port would silently take half of the requests. Reusing the address only lets
    // a restart bind while old connections time out.
    server.set_socket_options([](int sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const HostCounters& counters = impl.counters;
    server.Get("/metrics", [&counters](const httplib::Request&, httplib::Response& res) {
        NoStore(res);
        res.set_content(StatusToPrometheus(TakeSnapshot(counters)),
                        "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get("/status", [&counters](const httplib::Request&, httplib::Response& res) {
        NoStore(res);
        res.set_content(StatusToJson(TakeSnapshot(counters))
                            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                        "application/json");
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        NoStore(res);
        // Everything the page needs is in it; it may only call back for /status.
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src "
                       "'unsafe-inline'; connect-src 'self'; img-src data:");
        res.set_content(std::string(kStatusPage), "text/html; charset=utf-8");
    });

    if (address.port == 0) {
        m_port = server.bind_to_any_port(address.host);
    } else {
        m_port = server.bind_to_port(address.host, address.port) ? address.port : -1;
    }
    if (m_port <= 0) {
        error = "cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " +
                std::strerror(errno);
        m_port = 0;
        return false;
    }
    server.WidenBacklog(kBacklog);
    impl.thread = std::thread([&server] { server.listen_after_bind(); });
    // A stop before the accepting loop runs would not reach it: wait until it does.
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void StatusServer::Stop() {
    Impl& impl = *m_impl;
    if (!impl.thread.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    (void)!write(impl.stopFd, &one, sizeof one);
    impl.server.stop();
    impl.thread.join();
}

}  // namespace vhfhost
