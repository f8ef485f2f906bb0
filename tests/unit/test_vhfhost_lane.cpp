// The stderr lane: a reader that stalls costs dropped lines, never a wait, and the lines
// after the stall say how many were dropped.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "apps/vhfhost/output/MessageLane.h"

namespace {

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) {
            return text;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.find("last\n") != std::string::npos) {
            return text;
        }
    }
}

TEST(MessageLane, AStalledReaderDropsAndCountsLinesAndTheNextLinesSaySo) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    {
        vhfhost::MessageLane lane(
            fds[1], [](std::uint64_t n) { return std::to_string(n) + " dropped\n"; }, 8192);
        // Far more than the pipe and the lane hold together: none of it waits.
        const std::string line(100, 'x');
        for (int i = 0; i < 2000; ++i) {
            lane.Push(line + "\n");
        }
        EXPECT_GT(lane.Dropped(), 1000u);
        // The reader comes back and takes everything; the next line that fits follows the
        // count.
        std::string text;
        std::thread reader([&] { text = ReadAll(fds[0]); });
        for (std::uint64_t before = lane.Dropped();; before = lane.Dropped()) {
            lane.Push("last\n");
            if (lane.Dropped() == before) {
                break;
            }
            std::this_thread::yield();
        }
        reader.join();
        // Each gap is said where it was (a writer that got room early makes more than one),
        // and together they count every line dropped.
        EXPECT_THAT(text, ::testing::EndsWith(" dropped\nlast\n"));
        std::uint64_t said = 0;
        const std::regex note("x\n([0-9]+) dropped\n");
        for (std::sregex_iterator it(text.begin(), text.end(), note), end; it != end; ++it) {
            said += std::stoull((*it)[1].str());
        }
        EXPECT_EQ(said, lane.Dropped());
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(MessageLane, EndsWithinItsPatienceWhenNothingIsRead) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    {
        vhfhost::MessageLane lane(fds[1], nullptr);
        for (int i = 0; i < 1000; ++i) {
            lane.Push(std::string(100, 'y') + "\n");
        }
    }  // the end gives up on a pipe that stays full instead of waiting for ever
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
