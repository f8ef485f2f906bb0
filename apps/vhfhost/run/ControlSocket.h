#pragma once
// The local control socket: a Unix stream socket, mode 0660, through which a client on
// the same machine queues commands on the running program and reads its status. It
// speaks JSON lines, one request and its replies per line:
//   {"op": "send", "rtu": 7, "hex": "A1B2", "text": "...", "id": "...",
//    "due": RFC 3339, "expires": RFC 3339, "wait": true}
//     -> {"event": "queued", "id": ..., "rtu": 7, "channel": 1, "at": RFC 3339}, then,
//        with "wait", each outcome event of the command until a final one
//   {"op": "status"} -> {"status": ["line", ...]}
// Anything else gets {"event": "refused", "reason": "..."}. The socket's mode is its
// access rule. Clients are bounded in number, line length and unread replies; one that
// stalls is dropped.

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/vhfhost/output/Output.h"
#include "apps/vhfhost/run/Commands.h"

namespace vhfhost {

class ControlSocket {
public:
    using StatusLines = std::function<std::vector<std::string>()>;

    static constexpr std::size_t kMaxClients = 16;
    // A request with the longest command in hex fits.
    static constexpr std::size_t kMaxLine = 2 * kMaxCommandBytes + 4096;
    // Replies not yet read by a client at most, those the socket did not take yet
    // included; past that it is dropped.
    static constexpr std::size_t kMaxUnread = 256 * 1024;
    // A client that leaves a line half sent, or replies unread, this long is dropped.
    static constexpr std::chrono::milliseconds kStallLimit{10000};

    // `stallLimit`: kStallLimit, or a shorter one where a test wants it.
    ControlSocket(Output& output, CommandDesk& desk, StatusLines status,
                  std::chrono::milliseconds stallLimit = kStallLimit);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Makes the socket at `path` and serves it on a thread of its own. A socket file left
    // by a program that is gone is replaced; one that answers is not. False, with `error`.
    bool Start(const std::string& path, std::string& error);
    // Closes every client and removes the socket file.
    void Stop();

    struct Client;
    struct Mailbox;

private:
    void Loop();
    void Accept();
    // Reads what a client sent and answers its complete lines; false: drop it.
    bool Read(Client& client);
    bool Flush(Client& client);
    void Answer(Client& client, const std::string& line);

    Output& m_output;
    CommandDesk& m_desk;
    StatusLines m_status;
    std::chrono::milliseconds m_stallLimit;
    std::string m_path;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    int m_listen = -1;
    int m_wake = -1;  // eventfd: replies waiting, or a stop
    std::atomic<bool> m_stop{false};
    std::vector<std::unique_ptr<Client>> m_clients;
    std::thread m_thread;
};

}  // namespace vhfhost
