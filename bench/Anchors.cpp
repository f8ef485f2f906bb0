// The end-to-end benchmarks' anchors, run as processes of their own in place of the host
// program, connected to the same loopback server:
//   vzanchor receive PORT   prints a line per recv (the latency anchor)
//   vzanchor frame PORT     frames what it receives with CFramer and prints the count at
//                           the end of the stream (the throughput anchor)
//   vzanchor lines N        writes N lines of the size of the mixed stream's frame lines
//                           to stdout as fast as it can, 64 KiB a write, through a pipe
//                           grown to 1 MiB as the host program grows it (what one stdout
//                           pipe and its reader carry)
//   vzanchor epoll-frame PORT N
//                           makes N connections and frames what each receives with a
//                           CFramer of its own, all on one thread waiting in epoll; prints
//                           the count once every stream has ended (the anchor of many
//                           channels flooded)
//   vzanchor epoll-lines PORT N
//                           the same, printing a line for each frame (its channel and hex)
//                           as it comes (the anchor of many channels at a frame a second)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CFramer.h"

namespace {

// The mixed stream's frame lines are 1,277 to 1,291 bytes on average, newline included.
constexpr std::size_t kLineSize = 1280;

int WriteLines(long count) {
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    std::string line = "{\"channel\":1,\"hex\":\"";
    line.resize(kLineSize - 3, '7');
    line += "\"}\n";
    const std::size_t perWrite = (64 * 1024) / kLineSize;
    std::string block;
    for (std::size_t i = 0; i < perWrite; ++i) {
        block += line;
    }
    for (long left = count; left > 0;) {
        const std::size_t lines = std::min<std::size_t>(perWrite, static_cast<std::size_t>(left));
        const std::size_t size = lines * kLineSize;
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = write(STDOUT_FILENO, block.data() + done, size - done);
            if (n <= 0) {
                return 1;
            }
            done += static_cast<std::size_t>(n);
        }
        left -= static_cast<long>(lines);
    }
    return 0;
}

int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("vzanchor: connect");
        std::exit(1);
    }
    return fd;
}

// One connection of the epoll anchors: its bytes not yet framed and its framer.
struct Stream {
    int fd = -1;
    int channel = 0;
    std::vector<std::uint8_t> buffer;
    std::size_t kept = 0;
    vzbench::CFramer framer;
};

int EpollStreams(int port, int count, bool print) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Stream> streams(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Stream& s = streams[static_cast<std::size_t>(i)];
        s.fd = Connect(port);
        s.channel = i + 1;
        s.buffer.resize(print ? 4096 : 1 << 17);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = &s;
        epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &e);
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string lines;
    unsigned long frames = 0;
    unsigned long bytes = 0;
    int open = count;
    std::vector<epoll_event> events(256);
    while (open > 0) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        for (int k = 0; k < n; ++k) {
            Stream& s = *static_cast<Stream*>(events[static_cast<std::size_t>(k)].data.ptr);
            const ssize_t got =
                recv(s.fd, s.buffer.data() + s.kept, s.buffer.size() - s.kept, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN)) {
                epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
                close(s.fd);
                --open;
                continue;
            }
            if (got < 0) {
                continue;
            }
            bytes += static_cast<unsigned long>(got);
            const std::size_t have = s.kept + static_cast<std::size_t>(got);
            const std::size_t done =
                s.framer.Scan(s.buffer.data(), have, [&](const std::uint8_t* f, std::size_t size) {
                    if (!print) {
                        return;
                    }
                    lines += "{\"channel\":";
                    lines += std::to_string(s.channel);
                    lines += ",\"hex\":\"";
                    for (std::size_t b = 0; b < size; ++b) {
                        lines += kHex[f[b] >> 4];
                        lines += kHex[f[b] & 0x0F];
                    }
                    lines += "\"}\n";
                });
            s.kept = have - done;
            std::memmove(s.buffer.data(), s.buffer.data() + done, s.kept);
            if (s.kept == s.buffer.size()) {
                s.kept = 0;  // no frame is this long: start over
            }
        }
        if (!lines.empty()) {
            if (write(STDOUT_FILENO, lines.data(), lines.size()) !=
                static_cast<ssize_t>(lines.size())) {
                return 1;
            }
            lines.clear();
        }
    }
    for (const Stream& s : streams) {
        frames += s.framer.frames;
    }
    std::printf("frames %lu bytes %lu\n", frames, bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "lines") == 0) {
        return WriteLines(std::atol(argv[2]));
    }
    if (argc == 4 && std::strncmp(argv[1], "epoll-", 6) == 0) {
        return EpollStreams(std::atoi(argv[2]), std::atoi(argv[3]),
                            std::strcmp(argv[1], "epoll-lines") == 0);
    }
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: vzanchor receive|frame PORT, vzanchor lines N, "
                     "vzanchor epoll-frame|epoll-lines PORT N\n");
        return 2;
    }
    const int fd = Connect(std::atoi(argv[2]));
    const bool frame = std::strcmp(argv[1], "frame") == 0;
    std::vector<std::uint8_t> buffer(1 << 20);
    std::size_t kept = 0;
    unsigned long bytes = 0;
    vzbench::CFramer framer;
    for (;;) {
        const ssize_t n = recv(fd, buffer.data() + kept, 64 * 1024, 0);
        if (n <= 0) {
            break;
        }
        bytes += static_cast<unsigned long>(n);
        if (!frame) {
            char line[32];
            const int len = std::snprintf(line, sizeof line, "recv %zd\n", n);
            if (write(STDOUT_FILENO, line, static_cast<std::size_t>(len)) != len) {
                return 1;
            }
            continue;
        }
        const std::size_t have = kept + static_cast<std::size_t>(n);
        const std::size_t done = framer.Scan(buffer.data(), have);
        kept = have - done;
        std::memmove(buffer.data(), buffer.data() + done, kept);
    }
    if (frame) {
        std::printf("frames %lu bytes %lu\n", framer.frames, bytes);
    }
    return 0;
}
