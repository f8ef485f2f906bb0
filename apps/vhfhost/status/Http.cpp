/*
 * Serves the status pages over HTTP or TLS with one accepting thread and a fixed set of workers.
 * The acceptor polls all connections whose request head is still incomplete, refuses bad ones
 * itself and queues the complete ones; a worker takes one, replays its head to the library's
 * router through a GuardedStream, and closes it after one answer. The queue and the stopping flag
 * are shared under a mutex, while an event descriptor wakes whoever is waiting in poll. Legs, TLS
 * and users are read by these threads without a lock, so they have to be set before Start. Stop
 * ends the acceptor first, then the workers.
 */
#include "apps/vhfhost/status/Http.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/vhfhost/status/Status.h"
#include "apps/vhfhost/status/StatusPage.h"

namespace vhfhost {
namespace {

using Clock = std::chrono::steady_clock;

// Connections the kernel may hold ready before the acceptor takes them.
constexpr int kBacklog = 128;

// The result goes to poll as its timeout, where a negative number would mean waiting without end;
// a deadline that has passed therefore gives 0. The upper bound keeps the value within an int: 90
// seconds left gives 60000.
int MsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Ends a connection: a TLS one says so first, without waiting for the answer to that.
void CloseConnection(int sock, SslPtr& ssl) {
    // SSL_free does not close a descriptor set with SSL_set_fd, so the session and the socket are
    // each released here. The session goes first, while its socket is still open.
    if (ssl) {
        (void)SSL_shutdown(ssl.get());
        ssl.reset();
    }
    ::close(sock);
}

// An answer that needs no handler, written without waiting; what the client still sends
// is read briefly so that closing does not reset the connection and take the answer along.
void AnswerAndClose(int sock, SslPtr& ssl, const char* status, const char* extra = "") {
    // The zero length and the close header tell the client that nothing follows. Text in extra has
    // to be whole header lines, each with its own line end, since the blank line that ends the
    // head comes right after it.
    const std::string answer = std::string("HTTP/1.1 ") + status +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n" + extra + "\r\n";
    if (ssl) {
        (void)SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
    } else {
        (void)::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(sock, SHUT_WR);
        // What is read here is thrown away. Closing a socket with unread input makes the kernel
        // send a reset, which can discard an answer the client has not read yet.
        char sink[4096];
        (void)::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
    }
    CloseConnection(sock, ssl);
}

// For a socket that has no TLS session attached.
void AnswerAndClose(int sock, const char* status) {
    SslPtr none;
    AnswerAndClose(sock, none, status);
}

// A connection's socket once its head is read: the head is served again from memory,
// then the socket, within a deadline and a budget of bytes. Every wait also watches the
// server's stop descriptor.
class GuardedStream : public httplib::Stream {
public:
    // Borrows the socket and the session: the caller keeps both alive while the stream is in use
    // and closes them afterwards.
    GuardedStream(int sock, SSL* ssl, int stopFd, std::string head, Clock::time_point deadline,
                  std::size_t budget)
        : m_sock(sock),
          m_ssl(ssl),
          m_stopFd(stopFd),
          m_head(std::move(head)),
          m_deadline(deadline),
          m_budget(budget) {}

    bool is_readable() const override {
        // Asks in the order in which read delivers. Bytes left of the head, or already decrypted
        // inside the session, would not show up in poll, and waiting for the socket could then
        // last until the deadline.
        return m_at < m_head.size() || (m_ssl != nullptr && SSL_pending(m_ssl) > 0) || Wait(POLLIN);
    }
    bool is_writable() const override { return Wait(POLLOUT); }

    ssize_t read(char* ptr, size_t size) override {
        // Bytes of the head do not count against the budget here, as Work has already subtracted
        // them. A call returns head bytes or socket bytes, not both, so a short read is normal at
        // the boundary.
        if (m_at < m_head.size()) {
            const std::size_t n = std::min(size, m_head.size() - m_at);
            std::memcpy(ptr, m_head.data() + m_at, n);
            m_at += n;
            return static_cast<ssize_t>(n);
        }
        // A spent budget is reported as an error and not as the end of the stream, so a request
        // that is too large is not taken for a complete one.
        if (m_budget == 0) {
            return -1;
        }
        // Reading no more than what is left keeps the subtraction below from wrapping.
        const std::size_t most = std::min(size, m_budget);
        ssize_t n = -1;
        if (m_ssl != nullptr) {
            n = Tls([&] {
                return SSL_read(m_ssl, ptr, static_cast<int>(std::min<std::size_t>(most, INT_MAX)));
            });
        } else if (Wait(POLLIN)) {
            n = ::recv(m_sock, ptr, most, 0);
        }
        if (n > 0) {
            m_budget -= static_cast<std::size_t>(n);
        }
        return n;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (m_ssl != nullptr) {
            return Tls([&] {
                return SSL_write(m_ssl, ptr,
                                 static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
            });
        }
        if (!Wait(POLLOUT)) {
            return -1;
        }
        // May send less than asked; the return value says how much, and the caller goes on from
        // there.
        return ::send(m_sock, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(::getsockname, ip, port);
    }
    int socket() const override { return m_sock; }

private:
    // One TLS read or write, waiting for the socket as the library asks, within the deadline.
    template <class Call>
    ssize_t Tls(const Call& call) const {
        // The direction to wait for comes from the session and not from the kind of call, since a
        // TLS read may first need to send and a write may first need to receive. After a
        // successful wait the same call is repeated with the same arguments. Any other error, a
        // passed deadline or a stop ends it with -1.
        for (;;) {
            const int n = call();
            if (n > 0) {
                return n;
            }
            const int error = SSL_get_error(m_ssl, n);
            if (error == SSL_ERROR_WANT_READ ? !Wait(POLLIN)
                                             : error != SSL_ERROR_WANT_WRITE || !Wait(POLLOUT)) {
                return -1;
            }
        }
    }

    bool Wait(short events) const {
        const int left = MsUntil(m_deadline);
        if (left <= 0) {
            return false;
        }
        // The stop descriptor takes part in each wait, so a worker held up by a slow client gives
        // up as soon as the server stops.
        pollfd fds[2] = {{m_sock, events, 0}, {m_stopFd, POLLIN, 0}};
        const int rc = ::poll(fds, 2, left);
        // A stop wins even when the socket is ready as well. A hangup counts as ready so that the
        // following read can report the end of the connection itself.
        return rc > 0 && fds[1].revents == 0 && (fds[0].revents & (events | POLLHUP)) != 0;
    }

    template <class Get>
    void Address(Get get, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ip.clear();
        port = 0;
        // If the socket has no address to give, the caller sees an empty text and port 0.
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
    SSL* m_ssl;  // null: plain HTTP
    int m_stopFd;
    std::string m_head;
    std::size_t m_at = 0;
    Clock::time_point m_deadline;
    std::size_t m_budget;
};

// The library's request parsing and routing, fed one complete head at a time.
class Router : public httplib::Server {
public:
    // The true asks the library to close after this answer, so a connection carries a single
    // request and Work can close it without looking for another one.
    bool Answer(httplib::Stream& stream) {
        bool closed = false;
        return process_request(stream, true, closed, nullptr);
    }
};

// A connection whose request head is being read.
struct Reading {
    // A plain number that no destructor closes: whoever drops a Reading has to close its socket
    // first. The session, in contrast, frees itself.
    int sock = -1;
    // First the limit for the whole head, later replaced by the limit for the answer when the
    // connection is queued.
    Clock::time_point deadline;
    std::string head;
    SslPtr ssl;             // over TLS
    bool secured = false;   // the TLS handshake is done
    short wanted = POLLIN;  // what the handshake or the read waits for
};

// What a head read so far asks for: more bytes, an answer at once, or a worker.
enum class HeadState { More, TooLongLine, TooLongHead, NotGet, Complete };

// Looks at the head from its start each time, so it holds no state between reads. The order of the
// checks decides the answer: an overlong first line is reported as such even if the method is
// wrong too. Example: "GET / HTTP/1.1" followed by two line ends has its line end and its head end
// both at 14, and 14 + 4 = 18 bytes are compared with headBytes.
HeadState Judge(const std::string& head, const HttpLimits& limits) {
    const std::size_t lineEnd = head.find("\r\n");
    const auto lineLimit = static_cast<std::size_t>(limits.requestLineBytes);
    // Without a line end yet, all that has come belongs to the first line, so a client cannot go
    // on sending an endless one.
    if (lineEnd == std::string::npos ? head.size() > lineLimit : lineEnd > lineLimit) {
        return HeadState::TooLongLine;
    }
    // The method is known as soon as the first space is there: no need to wait for more.
    if (const std::size_t space = head.find(' '); space != std::string::npos) {
        // Compares the whole word before the space, so HEAD is refused as well, and so is a head
        // that begins with a space.
        if (head.compare(0, space, "GET") != 0) {
            return HeadState::NotGet;
        }
    }
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
        return head.size() > static_cast<std::size_t>(limits.headBytes) ? HeadState::TooLongHead
                                                                        : HeadState::More;
    }
    return end + 4 > static_cast<std::size_t>(limits.headBytes) ? HeadState::TooLongHead
                                                                : HeadState::Complete;
}

// Collects six bits a character and gives out a byte whenever eight are there. "YTpi" has the
// values 24, 19, 41 and 34: after the second, 12 bits are held, the upper eight make 97, which is
// "a", and four remain; the end result is "a:b". A character outside the alphabet makes the whole
// result empty, which Authorized then refuses for want of a colon.
std::string DecodeBase64(std::string_view text) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        const std::size_t value = kAlphabet.find(c);
        if (value == std::string_view::npos) {
            return {};
        }
        // Old bits run out at the top of the 32; this does no harm, as fewer than eight unread
        // bits are left over from the step before.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// These pages show the present state, so a cached copy would mislead; nosniff holds the browser to
// the declared content type.
void NoStore(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace

// The stored hash also serves as the setting for crypt_r, since it holds the method, the cost and
// the salt; the right password then yields the same text again.
bool PasswordMatches(const std::string& password, const std::string& hash) {
    crypt_data data{};
    const char* result = crypt_r(password.c_str(), hash.c_str(), &data);
    // crypt_r reports failure by null or by a text starting with "*". Equal lengths are required
    // so that the loop below stays inside both texts.
    if (result == nullptr || result[0] == '*' || std::strlen(result) != hash.size()) {
        return false;
    }
    // Compared in full whatever differs, so the time says nothing of where.
    unsigned char differ = 0;
    for (std::size_t i = 0; i < hash.size(); ++i) {
        differ |= static_cast<unsigned char>(result[i] ^ hash[i]);
    }
    return differ == 0;
}

struct StatusServer::Impl {
    Impl(const HostCounters& c, const HttpLimits& l)
        : counters(c), limits(l), stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Impl() {
        // The listening socket is closed here and not in Stop, by which time no thread uses it any
        // more.
        for (int fd : {stopFd, listenFd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    void Accept();
    void Work();
    // Reads what a connection sent; false when it is done with (answered or closed).
    bool ReadHead(Reading& r);
    bool Authorized(const httplib::Request& req) const;

    // Held by reference, so the counters have to outlive the server.
    const HostCounters& counters;
    HttpLimits limits;
    LegsSource legs;
    std::map<std::string, std::string> users;  // name: hash
    struct CtxFree {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };
    std::unique_ptr<SSL_CTX, CtxFree> tls;  // null: plain HTTP
    // Written once by Stop and never read, so it stays readable and wakes each poll that watches
    // it, not just the first.
    int stopFd;
    int listenFd = -1;
    Router router;
    std::thread acceptor;
    std::vector<std::thread> workers;

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Reading> complete;  // heads read, waiting for a worker
    // Guarded by the mutex, like the queue; the workers test both in one condition.
    bool stopping = false;
};

// Called when poll reports the socket. A false also follows a successful hand-over to the queue: r
// has then been moved from, and the caller must only forget it.
bool StatusServer::Impl::ReadHead(Reading& r) {
    char buffer[4096];
    if (r.ssl) {
        // The handshake, then what has come, both without waiting.
        r.wanted = POLLIN;
        // The handshake may take several calls. Once it is done, the 1 leads straight to reading,
        // and a handshake that ends now goes on to read in the same call, because the request may
        // have arrived along with its last part.
        int n = r.secured ? 1 : SSL_accept(r.ssl.get());
        if (n == 1) {
            r.secured = true;
            // Reads until the session has nothing more, as decrypted bytes left inside it would
            // not wake poll again. The size test ends the loop for a client that keeps sending.
            while ((n = SSL_read(r.ssl.get(), buffer, sizeof buffer)) > 0 &&
                   r.head.size() <= static_cast<std::size_t>(limits.headBytes)) {
                r.head.append(buffer, static_cast<std::size_t>(n));
            }
        }
        // Wanting to read or write only means that the socket has to become ready first; r.wanted
        // carries this to the next poll.
        const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(r.ssl.get(), n);
        if (error == SSL_ERROR_WANT_WRITE) {
            r.wanted = POLLOUT;
        } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_NONE) {
            // OpenSSL keeps errors in a queue for the thread, and this thread serves many
            // connections; a leftover error could be blamed on the next one.
            ERR_clear_error();
            CloseConnection(r.sock, r.ssl);
            return false;
        }
    } else {
        const ssize_t n = ::recv(r.sock, buffer, sizeof buffer, MSG_DONTWAIT);
        // 0 means that the client closed its side before the head was complete. EAGAIN and EINTR
        // merely mean that nothing was read this time.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            ::close(r.sock);
            return false;
        }
        if (n > 0) {
            r.head.append(buffer, static_cast<std::size_t>(n));
        }
    }
    switch (Judge(r.head, limits)) {
        case HeadState::More:
            return true;
        case HeadState::TooLongLine:
            AnswerAndClose(r.sock, r.ssl, "414 URI Too Long");
            return false;
        case HeadState::TooLongHead:
            AnswerAndClose(r.sock, r.ssl, "431 Request Header Fields Too Large");
            return false;
        case HeadState::NotGet:
            AnswerAndClose(r.sock, r.ssl, "405 Method Not Allowed", "Allow: GET\r\n");
            return false;
        case HeadState::Complete:
            break;
    }
    std::unique_lock lock(mutex);
    // A full queue is answered at once, so waiting requests cannot pile up without bound. The lock
    // is released first, to keep the workers from waiting behind this socket.
    if (complete.size() >= static_cast<std::size_t>(limits.queued)) {
        lock.unlock();
        AnswerAndClose(r.sock, r.ssl, "503 Service Unavailable");
        return false;
    }
    // The time starts at queueing, so waiting for a free worker uses up part of it.
    r.deadline = Clock::now() + std::chrono::milliseconds(limits.answerMs);
    complete.push_back(std::move(r));
    ready.notify_one();
    return false;
}

// Connections in reading belong to this thread alone and need no lock; they pass to the workers
// only through ReadHead.
void StatusServer::Impl::Accept() {
    std::vector<Reading> reading;
    std::vector<pollfd> fds;
    for (;;) {
        // Rebuilt for each round: the two fixed descriptors first, then the connections in the
        // order of reading, so that reading[i] is found at fds[i + 2].
        fds.assign({{stopFd, POLLIN, 0}, {listenFd, POLLIN, 0}});
        Clock::time_point next = Clock::now() + std::chrono::seconds(1);
        for (const Reading& r : reading) {
            fds.push_back({r.sock, r.wanted, 0});
            // Poll wakes at the nearest deadline, so a silent client is timed out although its
            // socket reports nothing.
            next = std::min(next, r.deadline);
        }
        const int rc = ::poll(fds.data(), fds.size(), MsUntil(next));
        if (rc < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        std::vector<Reading> still;
        for (std::size_t i = 0; i < reading.size(); ++i) {
            Reading& r = reading[i];
            if (fds[i + 2].revents != 0) {
                if (!ReadHead(r)) {
                    continue;
                }
            }
            // The deadline is set once at accept and not moved by arriving bytes, so sending a
            // head bit by bit does not win more time. It is checked after reading, so a head
            // completed in this round is still accepted.
            if (Clock::now() >= r.deadline) {
                AnswerAndClose(r.sock, r.ssl, "408 Request Timeout");
                continue;
            }
            still.push_back(std::move(r));
        }
        reading.swap(still);
        // New connections are added only after the sweep above, because adding them earlier would
        // break the match between reading and fds.
        if (fds[1].revents != 0) {
            for (;;) {
                const int sock =
                    ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                // The listening socket does not block, so this ends the loop once no connection is
                // waiting.
                if (sock < 0) {
                    break;
                }
                // Limits the connections held while their heads come in; those already queued are
                // counted separately by limits.queued.
                if (reading.size() >= static_cast<std::size_t>(limits.reading)) {
                    AnswerAndClose(sock, "503 Service Unavailable");
                    continue;
                }
                Reading r;
                r.sock = sock;
                r.deadline = Clock::now() + std::chrono::milliseconds(limits.headMs);
                if (tls) {
                    r.ssl.reset(SSL_new(tls.get()));
                    if (!r.ssl || SSL_set_fd(r.ssl.get(), sock) != 1) {
                        CloseConnection(sock, r.ssl);
                        continue;
                    }
                    SSL_set_accept_state(r.ssl.get());
                }
                reading.push_back(std::move(r));
            }
        }
    }
    // On a stop, clients whose head is incomplete are closed without an answer.
    for (Reading& r : reading) {
        CloseConnection(r.sock, r.ssl);
    }
}

void StatusServer::Impl::Work() {
    for (;;) {
        Reading r;
        {
            std::unique_lock lock(mutex);
            // The condition is tested under the lock, so neither a queued connection nor a stop
            // between two waits is missed.
            ready.wait(lock, [this] { return stopping || !complete.empty(); });
            // A stop comes before queued work; what is left in the queue is closed by Stop.
            if (stopping) {
                return;
            }
            r = std::move(complete.front());
            complete.pop_front();
        }
        // Has to be computed before the head is moved into the stream. With requestBytes at 8192
        // and 500 bytes read already, 7692 more may come; a head that is larger than the limit
        // leaves 0, not a negative number turned huge.
        const auto budget = static_cast<std::size_t>(
            std::max<long long>(0, limits.requestBytes - static_cast<long long>(r.head.size())));
        GuardedStream stream(r.sock, r.ssl.get(), stopFd, std::move(r.head), r.deadline, budget);
        router.Answer(stream);
        if (!r.ssl) {
            ::shutdown(r.sock, SHUT_RDWR);
        }
        CloseConnection(r.sock, r.ssl);
    }
}

// Without any users set, everyone is let in. Otherwise the name ends at the first colon, so a
// password may contain colons but a name may not.
bool StatusServer::Impl::Authorized(const httplib::Request& req) const {
    if (users.empty()) {
        return true;
    }
    const std::string header = req.get_header_value("Authorization");
    if (!header.starts_with("Basic ")) {
        return false;
    }
    const std::string pair = DecodeBase64(std::string_view(header).substr(6));
    const std::size_t colon = pair.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const auto user = users.find(pair.substr(0, colon));
    return user != users.end() && PasswordMatches(pair.substr(colon + 1), user->second);
}

StatusServer::StatusServer(const HostCounters& counters, HttpLimits limits)
    : m_impl(std::make_unique<Impl>(counters, limits)) {}

StatusServer::~StatusServer() {
    Stop();
}

void StatusServer::SetLegs(LegsSource legs) {
    m_impl->legs = std::move(legs);
}

// Builds the context aside and installs it only when every step has succeeded, so a failure leaves
// the earlier setting in place. The certificate is loaded before the key because the key is
// checked against it.
bool StatusServer::SetTls(const std::string& cert, const std::string& key, std::string& error) {
    std::unique_ptr<SSL_CTX, Impl::CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    // Takes the first queued error as the reason, then empties the queue so that the rest does not
    // turn up in a later message.
    const auto fail = [&](const std::string& what) {
        const unsigned long code = ERR_get_error();
        char reason[256] = {};
        ERR_error_string_n(code, reason, sizeof reason);
        ERR_clear_error();
        error = what + (code != 0 ? std::string(" (") + reason + ")" : std::string());
        return false;
    };
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        return fail("cannot set up TLS");
    }
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
        return fail(cert + ": cannot read the certificate");
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        return fail(key + ": cannot read the key, or it does not match " + cert);
    }
    // Partial writes as plain sockets have them; the stream loops until all is out.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    m_impl->tls = std::move(ctx);
    return true;
}

// Empty lines and lines starting with "#" are skipped but still counted, so the number in a
// message matches the file. If a name appears twice, the later line wins. A file without any user
// is an error, since an empty table would mean that no password is asked for.
bool StatusServer::SetUsers(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot read the users file (" + std::strerror(errno) + ")";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t colon = line.find(':');
        // Refuses an empty name, a missing colon and a hash that does not start with "$", which
        // catches a password written in plain text unless it starts that way itself.
        if (colon == 0 || colon == std::string::npos || line.compare(colon + 1, 1, "$") != 0) {
            error = path + ":" + std::to_string(number) +
                    ": expected NAME:HASH (a bcrypt hash such as $2b$...)";
            return false;
        }
        m_impl->users[line.substr(0, colon)] = line.substr(colon + 1);
    }
    if (m_impl->users.empty()) {
        error = path + ": no user in the users file";
        return false;
    }
    return true;
}

// Sets up the routes, binds the socket and only then starts threads, so no request is served
// before all is in place. The handlers keep references into Impl, which stays alive until Stop has
// joined the workers.
bool StatusServer::Start(const ListenAddress& address, std::string& error) {
    Impl& impl = *m_impl;
    Router& router = impl.router;
    router.set_payload_max_length(static_cast<std::size_t>(impl.limits.requestBytes));
    // Runs before the routing, so the password covers all paths, /healthz included. Unhandled lets
    // the request go on to its route, Handled sends the 401 as it stands.
    router.set_pre_routing_handler([&impl](const httplib::Request& req, httplib::Response& res) {
        if (impl.Authorized(req)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"vhfhost\", charset=\"UTF-8\"");
        return httplib::Server::HandlerResponse::Handled;
    });
    const HostCounters& counters = impl.counters;
    const LegsSource& legs = impl.legs;
    router.Get("/metrics", [&counters, &legs](const httplib::Request&, httplib::Response& res) {
        NoStore(res);
        std::string text = StatusToPrometheus(TakeSnapshot(counters));
        // Workers may call the source at the same time and without a lock, so it has to bear that.
        // Without a source, an empty LegsStatus leaves the store and broker families out.
        text += LegsToPrometheus(legs ? legs() : LegsStatus{}, ReadProcess());
        res.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
    });
    router.Get("/healthz", [&legs](const httplib::Request&, httplib::Response& res) {
        NoStore(res);
        const std::vector<std::string> problems = HealthProblems(legs ? legs() : LegsStatus{});
        std::string text;
        for (const std::string& p : problems) {
            text += p + "\n";
        }
        // Probes can go by the status alone; the body names the reasons, one a line.
        res.status = problems.empty() ? 200 : 503;
        res.set_content(problems.empty() ? "ok\n" : text, "text/plain; charset=utf-8");
    });
    router.Get("/status", [&counters](const httplib::Request&, httplib::Response& res) {
        NoStore(res);
        // With the replace handler, text that is not valid UTF-8 gets replacement characters; the
        // default would throw and lose the whole answer.
        res.set_content(StatusToJson(TakeSnapshot(counters))
                            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                        "application/json");
    });
    router.Get("/", [](const httplib::Request&, httplib::Response& res) {
        NoStore(res);
        // Everything the page needs is in it; it may only call back for /status.
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src "
                       "'unsafe-inline'; connect-src 'self'; img-src data:");
        res.set_content(std::string(kStatusPage), "text/html; charset=utf-8");
    });

    // A colon occurs in IPv6 addresses but not in IPv4 ones, so it decides the family.
    const bool v6 = address.host.find(':') != std::string::npos;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(address.port));
        inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(address.port));
        inet_pton(AF_INET, address.host.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    impl.listenFd =
        ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Reusing the address only lets a restart bind while old connections time out; no
    // SO_REUSEPORT, with which a second program could take half of the requests.
    const int yes = 1;
    if (impl.listenFd < 0 ||
        ::setsockopt(impl.listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(impl.listenFd, kBacklog) != 0 ||
        ::getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error = "cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " +
                std::strerror(errno);
        if (impl.listenFd >= 0) {
            ::close(impl.listenFd);
            // Marks the descriptor as gone, so the destructor does not close a number that may by
            // then belong to something else.
            impl.listenFd = -1;
        }
        return false;
    }
    // Read back from the socket, because with port 0 the kernel picks a free one.
    m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    // At least one worker, as otherwise queued connections would never be answered.
    for (int i = 0; i < std::max(impl.limits.workers, 1); ++i) {
        impl.workers.emplace_back([&impl] { impl.Work(); });
    }
    impl.acceptor = std::thread([&impl] { impl.Accept(); });
    return true;
}

// Does nothing before a successful Start or when called again, since the acceptor is then not
// joinable; the destructor can therefore call it in any case.
void StatusServer::Stop() {
    Impl& impl = *m_impl;
    if (!impl.acceptor.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    (void)!write(impl.stopFd, &one, sizeof one);
    // The acceptor is the only one that fills the queue. Once it has ended nothing can be added,
    // so the clean-up at the end finds all that is left.
    impl.acceptor.join();
    {
        // Set under the lock, so that a worker between testing the condition and going to sleep
        // cannot miss the notification.
        std::scoped_lock lock(impl.mutex);
        impl.stopping = true;
    }
    impl.ready.notify_all();
    for (std::thread& t : impl.workers) {
        t.join();
    }
    impl.workers.clear();
    // No worker is left, so the queue needs no lock here. These clients are closed without an
    // answer.
    for (Reading& r : impl.complete) {
        CloseConnection(r.sock, r.ssl);
    }
    impl.complete.clear();
}

}  // namespace vhfhost
