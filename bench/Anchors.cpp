// The end-to-end benchmarks' anchors, run as processes of their own in place of the host
// program, connected to the same loopback server:
//   vzanchor receive PORT   prints a line per recv (the latency anchor)
//   vzanchor frame PORT     frames what it receives with CFramer and prints the count at
//                           the end of the stream (the throughput anchor)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CFramer.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vzanchor receive|frame PORT\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("vzanchor: connect");
        return 1;
    }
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
