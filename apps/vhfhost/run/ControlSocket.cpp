/*
 * Serves JSON requests, one per line, from local clients on a Unix stream socket, with one thread
 * polling the listener, the clients and a wake-up eventfd. Read cuts a client's bytes into lines
 * for Answer, which reports the status or submits a command to the desk. Replies and later
 * outcomes go into the client's Mailbox, from whichever thread tells them, and the eventfd wakes
 * the loop so that Flush sends them. The other client state belongs to the socket thread while it
 * runs, so only the mailbox is locked.
 */
#include "apps/vhfhost/run/ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "apps/vhfhost/format/CommandJson.h"
#include "apps/vhfhost/format/Encoding.h"

namespace vhfhost {
namespace {

using SteadyClock = std::chrono::steady_clock;

// An eventfd adds up what is written to it, so several wake-ups before the loop reads collapse
// into one. The result can be ignored: a write refused because the counter is full still leaves
// the descriptor readable.
void WakeFd(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// The path must be shorter than sun_path, so that the zeroed array keeps a terminating null: where
// sun_path is 108 bytes, as on Linux, 107 characters fit and 108 are refused.
bool FillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// One reply is one line: dump without indentation writes no line breaks and escapes those inside
// strings. Invalid UTF-8 is replaced, where the default handler would throw.
std::string Line(const nlohmann::ordered_json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string Refusal(const std::string& reason) {
    nlohmann::ordered_json json;
    json["event"] = "refused";
    json["reason"] = reason;
    return Line(json);
}

}  // namespace

// Replies for one client, filled by whichever thread tells an outcome and emptied by the
// socket's thread. It outlives its client for as long as a command's listener holds it.
struct ControlSocket::Mailbox {
    std::mutex mutex;
    std::string unread;
    // Set when a reply did not fit and was lost. It is not reset: the next Flush sees it and gives
    // up the client.
    bool overflow = false;
    // Set by ~Client. A listener that had already locked its weak pointer can still call Post
    // after that, and must then not touch wake.
    bool closed = false;
    // The socket's shared m_wake, borrowed and not closed here.
    int wake = -1;

    void Post(const std::string& line) {
        // The wake-up under the lock: once closed, the descriptor may be gone.
        std::scoped_lock lock(mutex);
        if (closed) {
            return;
        }
        if (unread.size() + line.size() > kMaxUnread) {
            overflow = true;
        } else {
            unread += line;
        }
        // Also after an overflow, so that the loop comes round to drop the client.
        WakeFd(wake);
    }
};

struct ControlSocket::Client {
    int fd = -1;
    std::shared_ptr<Mailbox> mailbox;
    std::string partial;
    std::string sending;  // taken from the mailbox, not yet written
    // When the first bytes of the unfinished line came. Later bytes do not renew it, so a line
    // sent in drips still has to end within the stall limit.
    SteadyClock::time_point partialSince{};
    // When sending last went from empty to filled or last made progress, so a slow reader that
    // keeps taking bytes is not stalled.
    SteadyClock::time_point sendingSince{};
    bool closeWhenSent = false;

    ~Client() {
        {
            std::scoped_lock lock(mailbox->mutex);
            mailbox->closed = true;
        }
        ::close(fd);
    }
};

ControlSocket::ControlSocket(Output& output, CommandDesk& desk, StatusLines status,
                             std::chrono::milliseconds stallLimit)
    : m_output(output), m_desk(desk), m_status(std::move(status)), m_stallLimit(stallLimit) {}

ControlSocket::~ControlSocket() {
    Stop();
}

bool ControlSocket::Start(const std::string& path, std::string& error) {
    sockaddr_un address{};
    if (!FillAddress(path, address)) {
        error = "control socket " + path + ": not a usable socket path";
        return false;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path counts as something other than
    // a socket and is left alone.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "control socket " + path + ": exists and is not a socket";
            return false;
        }
        // A program that still answers there keeps it; one that is gone left it behind.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answers =
            probe >= 0 &&
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (answers) {
            error = "control socket " + path + ": another program answers there";
            return false;
        }
        ::unlink(path.c_str());
    }
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listen < 0 ||
        ::bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The error text is made before Stop, whose own system calls may change errno.
        error = "control socket " + path + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    // Set only once bind has made the file; until then Stop has no path to remove.
    m_path = path;
    // Nobody can connect before listen, so the mode is set before anyone could.
    if (::chmod(path.c_str(), 0660) != 0 || ::lstat(path.c_str(), &st) != 0 ||
        ::listen(m_listen, static_cast<int>(kMaxClients)) != 0) {
        error = "control socket " + path + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    // Device and inode identify the file this bind made, for Stop to compare before it unlinks.
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        error = std::string("control socket: ") + std::strerror(errno);
        Stop();
        return false;
    }
    // Started last, when the listener and the eventfd that Loop polls are both open.
    m_thread = std::thread([this] { Loop(); });
    return true;
}

// Can be called again, or after a Start that failed halfway: each descriptor and the path are
// reset once released, and a joined thread is no longer joinable.
void ControlSocket::Stop() {
    if (m_thread.joinable()) {
        m_stop = true;
        WakeFd(m_wake);
        m_thread.join();
    }
    // Before m_wake is closed: ~Client marks each mailbox closed, so a listener still held by the
    // desk cannot write to a descriptor that is gone.
    m_clients.clear();
    if (m_listen >= 0) {
        ::close(m_listen);
        m_listen = -1;
    }
    if (!m_path.empty()) {
        // Only the file this program made: a later program may have put its own there.
        struct stat st {};
        if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino) {
            ::unlink(m_path.c_str());
        }
        m_path.clear();
    }
    if (m_wake >= 0) {
        ::close(m_wake);
        m_wake = -1;
    }
}

void ControlSocket::Loop() {
    std::vector<pollfd> fds;
    while (true) {
        {
            // m_stop is written before the wake-up that this loop reads after its poll.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
        }
        if (m_stop) {
            return;
        }
        // Takes in replies posted since the last round. One posted after the read above leaves the
        // eventfd readable, so the poll below returns at once and the reply is not left waiting.
        for (std::size_t i = 0; i < m_clients.size();) {
            if (!Flush(*m_clients[i])) {
                m_clients.erase(m_clients.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        fds.clear();
        fds.push_back({m_wake, POLLIN, 0});
        fds.push_back({m_listen, POLLIN, 0});
        // Client i sits at fds[i + 2], behind the two fixed entries. POLLOUT is asked for only
        // with bytes to send, since an idle socket is nearly always writable and poll would spin.
        for (const auto& client : m_clients) {
            fds.push_back({client->fd,
                           static_cast<short>(POLLIN | (client->sending.empty() ? 0 : POLLOUT)),
                           0});
        }
        // Woken by a client, a reply or a stop; the timeout only looks for stalled clients.
        const int rc = ::poll(fds.data(), fds.size(),
                              static_cast<int>(std::min<std::int64_t>(1000, m_stallLimit.count())));
        // An interrupted poll goes on: revents are still the zeros set above, so the round only
        // checks for stalls.
        if (rc < 0 && errno != EINTR) {
            m_output.Note(std::string("control socket: ") + std::strerror(errno), Priority::Error);
            return;
        }
        if (m_stop) {
            return;
        }
        const auto now = SteadyClock::now();
        // Clients are marked here and erased after the loop, because erasing at once would shift
        // the later ones away from their fds entries.
        std::vector<bool> drop(m_clients.size(), false);
        for (std::size_t i = 0; i < m_clients.size(); ++i) {
            Client& client = *m_clients[i];
            const short revents = fds[i + 2].revents;
            // A hang-up or error also goes through Read, where recv first yields any bytes still
            // waiting and then the end or the error.
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Read(client)) {
                drop[i] = true;
                continue;
            }
            if ((revents & POLLOUT) != 0 && !Flush(client)) {
                drop[i] = true;
                continue;
            }
            const bool stalled =
                (!client.partial.empty() && now - client.partialSince > m_stallLimit) ||
                (!client.sending.empty() && now - client.sendingSince > m_stallLimit);
            if (stalled) {
                m_output.Note("control socket: a client stalled and was dropped",
                              Priority::Warning);
                drop[i] = true;
            }
        }
        // From the back, so that an erase does not move the indices still to be looked at.
        for (std::size_t i = m_clients.size(); i-- > 0;) {
            if (drop[i]) {
                m_clients.erase(m_clients.begin() + static_cast<long>(i));
            }
        }
        // Accepted last: a client added earlier would have no entry in this round's fds.
        if ((fds[1].revents & POLLIN) != 0) {
            Accept();
        }
    }
}

void ControlSocket::Accept() {
    while (true) {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        // Past the limit a connection is still accepted, so that it can be told why before it is
        // closed instead of waiting in the backlog.
        if (m_clients.size() >= kMaxClients) {
            const std::string line = Refusal("too many clients");
            [[maybe_unused]] const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            ::close(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->mailbox = std::make_shared<Mailbox>();
        client->mailbox->wake = m_wake;
        m_clients.push_back(std::move(client));
    }
}

bool ControlSocket::Read(Client& client) {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
        // The end of the client's stream drops it at once, so a client keeps its sending side open
        // for as long as it wants replies.
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            // Nothing more to read for now keeps the client; another error drops it.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        std::string_view bytes(buffer, static_cast<std::size_t>(n));
        while (!bytes.empty()) {
            const std::size_t end = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, end);
            if (client.partial.size() + piece.size() > kMaxLine) {
                // The rest of the stream cannot be told apart from the long line.
                client.mailbox->Post(
                    Refusal("line longer than " + std::to_string(kMaxLine) + " bytes"));
                client.closeWhenSent = true;
                // False as soon as the refusal is sent, which drops the client; if the socket is
                // full, the client stays until a later Flush gets it out.
                return Flush(client);
            }
            if (client.partial.empty()) {
                client.partialSince = SteadyClock::now();
            }
            client.partial.append(piece);
            if (end == std::string_view::npos) {
                break;
            }
            bytes.remove_prefix(end + 1);
            std::string line;
            line.swap(client.partial);
            Answer(client, line);
        }
    }
}

bool ControlSocket::Flush(Client& client) {
    {
        std::scoped_lock lock(client.mailbox->mutex);
        // What the socket did not take counts too: a client that reads slowly but sends
        // requests fast would otherwise pile up replies here without bound.
        if (client.mailbox->overflow ||
            client.sending.size() + client.mailbox->unread.size() > kMaxUnread) {
            m_output.Note("control socket: a client left too many replies unread and was dropped",
                          Priority::Warning);
            return false;
        }
        if (!client.mailbox->unread.empty()) {
            if (client.sending.empty()) {
                client.sendingSince = SteadyClock::now();
            }
            client.sending += client.mailbox->unread;
            client.mailbox->unread.clear();
        }
    }
    // Sent after the mailbox lock is released, so a thread posting an outcome does not wait for
    // this client's socket.
    while (!client.sending.empty()) {
        const ssize_t n =
            ::send(client.fd, client.sending.data(), client.sending.size(), MSG_NOSIGNAL);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        // send may take only part: with 100 bytes waiting and 60 taken, the last 40 stay in order
        // for the next try.
        client.sending.erase(0, static_cast<std::size_t>(n));
        client.sendingSince = SteadyClock::now();
    }
    return !client.closeWhenSent;
}

void ControlSocket::Answer(Client& client, const std::string& line) {
    // Blank lines get no reply. The carriage return counts as blank, so a line ended by CR LF is
    // no error.
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
        return;
    }
    // The false turns exceptions off: bad JSON comes back as a discarded value, which is tested
    // next.
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        client.mailbox->Post(Refusal("not a JSON object"));
        return;
    }
    const auto op = request.find("op");
    // A missing op, or one that is not a string, becomes empty and is refused below with the
    // unknown ones.
    const std::string verb = op != request.end() && op->is_string() ? op->get<std::string>() : "";
    if (verb == "status") {
        nlohmann::ordered_json reply;
        reply["status"] = m_status ? m_status() : std::vector<std::string>{};
        client.mailbox->Post(Line(reply));
        return;
    }
    if (verb != "send") {
        client.mailbox->Post(Refusal("op: expected \"send\" or \"status\""));
        return;
    }
    CommandRequest command;
    command.source = "socket";
    std::string error;
    if (!CommandFromJson(request, command, true, error)) {
        m_output.Note("socket: send: " + EscapeControls(error), Priority::Warning);
        client.mailbox->Post(Refusal(error));
        return;
    }
    const auto wait = request.find("wait");
    // Only an explicit false turns following off; a missing wait or one that is not a boolean,
    // such as 0, follows.
    const bool follow = wait == request.end() || !wait->is_boolean() || wait->get<bool>();
    OutcomeListener listener;
    if (follow) {
        // Held weakly, because a command can outlive its client: once the mailbox is gone, lock
        // gives null and the outcome is not sent.
        listener = [mailbox = std::weak_ptr<Mailbox>(client.mailbox)](const CommandOutcome& o) {
            if (const std::shared_ptr<Mailbox> box = mailbox.lock()) {
                box->Post(Line(OutcomeToJson(o)));
            }
        };
    }
    // A follower hears every event from the listener, queued first.
    const CommandOutcome outcome = m_desk.Submit(std::move(command), listener);
    // A refused command was not queued, so its listener hears nothing and the reply is posted
    // here. Without following, this one outcome is the whole answer.
    if (!follow || outcome.event == CommandEvent::Refused) {
        client.mailbox->Post(Line(OutcomeToJson(outcome)));
    }
}

}  // namespace vhfhost
