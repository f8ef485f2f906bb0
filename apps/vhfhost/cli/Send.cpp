// `vhfhost send RTU HEX [TEXT]` and `vhfhost status`: clients of a running program's
// control socket.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "apps/vhfhost/cli/Commands.h"
#include "apps/vhfhost/format/CommandRecord.h"

namespace vhfhost {
namespace {

using Clock = std::chrono::steady_clock;

// A connection to the control socket, closed at its end.
class ControlClient {
public:
    ~ControlClient() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    bool Connect(const std::string& path, std::string& error) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof address.sun_path) {
            error = path + ": not a usable socket path";
            return false;
        }
        std::memcpy(address.sun_path, path.data(), path.size());
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 ||
            ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error = "no service answers on " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    bool Send(const std::string& line) {
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t n = ::send(m_fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    enum class Got { Line, Closed, TimedOut };
    // The next line, waiting until `deadline`.
    Got Next(std::string& line, Clock::time_point deadline) {
        while (true) {
            const std::size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return Got::Line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return Got::TimedOut;
            }
            pollfd p{m_fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (rc < 0 && errno != EINTR) {
                return Got::Closed;
            }
            if (rc <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return Got::Closed;
            }
            m_buffer.append(buffer, static_cast<std::size_t>(n));
            if (m_buffer.size() > (1u << 20)) {
                return Got::Closed;  // no reply is this long
            }
        }
    }

private:
    int m_fd = -1;
    std::string m_buffer;
};

void Fail(const std::string& text) {
    std::fprintf(stderr, "vhfhost: %s\n", text.c_str());
}

// One event as `send` prints it: "written h17-1 (RTU 7, channel 1) 2026-...: detail".
void PrintEvent(const nlohmann::json& event) {
    std::string text = event.value("event", "?") + " " + event.value("id", "");
    if (event.contains("rtu")) {
        text += " (RTU " + std::to_string(event.value("rtu", 0)) + ", channel " +
                std::to_string(event.value("channel", 0)) + ")";
    }
    if (event.contains("at")) {
        text += " " + event.value("at", "");
    }
    for (const char* key : {"reason", "detail"}) {
        if (event.contains(key)) {
            text += ": " + event.value(key, "");
        }
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace

int RunSend(const SendOptions& options) {
    std::vector<std::uint8_t> bytes;
    if (options.hex.empty() || !ParseHexBytes(options.hex, bytes)) {
        Fail("send: expected the command bytes as an even number of hex digits");
        return EX_DATAERR;
    }
    nlohmann::json request{{"op", "send"},
                           {"rtu", options.rtu},
                           {"hex", options.hex},
                           {"text", options.text},
                           {"wait", options.wait > 0}};
    for (const auto& [key, value] : {std::pair{"id", &options.id}, std::pair{"due", &options.due},
                                     std::pair{"expires", &options.expires}}) {
        if (!value->empty()) {
            request[key] = *value;
        }
    }
    ControlClient client;
    std::string error;
    if (!client.Connect(options.socket, error)) {
        Fail(error);
        return EX_UNAVAILABLE;
    }
    if (!client.Send(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                     "\n")) {
        Fail("the service at " + options.socket + " closed the connection");
        return EX_UNAVAILABLE;
    }
    // Without a wait the answer to the request itself is still awaited a little.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(options.wait > 0 ? options.wait : 10));
    std::string line;
    while (true) {
        const ControlClient::Got got = client.Next(line, deadline);
        if (got == ControlClient::Got::TimedOut) {
            Fail("send: no outcome within " + std::to_string(static_cast<long long>(options.wait)) +
                 " s; the command stays queued");
            return EX_TEMPFAIL;
        }
        if (got == ControlClient::Got::Closed) {
            Fail("send: the service closed the connection before the command's outcome");
            return EX_TEMPFAIL;
        }
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_object()) {
            continue;
        }
        PrintEvent(event);
        const std::string name = event.value("event", "");
        if (name == "refused") {
            return EX_DATAERR;
        }
        if (name == "written" || (name == "queued" && options.wait <= 0)) {
            return 0;
        }
        if (name == "expired" || name == "dropped") {
            return EX_TEMPFAIL;
        }
    }
}

int RunStatus(const StatusOptions& options) {
    ControlClient client;
    std::string error;
    if (!client.Connect(options.socket, error)) {
        Fail(error);
        return EX_UNAVAILABLE;
    }
    std::string line;
    if (!client.Send("{\"op\":\"status\"}\n") ||
        client.Next(line, Clock::now() + std::chrono::seconds(10)) != ControlClient::Got::Line) {
        Fail("status: the service at " + options.socket + " gave no answer");
        return EX_UNAVAILABLE;
    }
    const nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
    if (!reply.is_object() || !reply.contains("status") || !reply["status"].is_array()) {
        Fail("status: the service answered something else: " + line.substr(0, 200));
        return EX_PROTOCOL;
    }
    for (const nlohmann::json& text : reply["status"]) {
        if (text.is_string()) {
            std::printf("%s\n", text.get_ref<const std::string&>().c_str());
        }
    }
    return 0;
}

}  // namespace vhfhost
