// The end-to-end benchmarks' anchors, run as processes of their own in place of the host
// program, connected to the same loopback server:
//   vzanchor receive PORT   prints a line per recv (the latency anchor)
//   vzanchor frame PORT     frames what it receives with CFramer and prints the count at
//                           the end of the stream (the throughput anchor)
//   vzanchor lines N        writes N lines of the size of the mixed stream's frame lines
//                           to stdout as fast as it can, 64 KiB a write, through a pipe
//                           grown to 1 MiB as the host program grows it (what one stdout
//                           pipe and its reader carry)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "lines") == 0) {
        return WriteLines(std::atol(argv[2]));
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: vzanchor receive|frame PORT, vzanchor lines N\n");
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
