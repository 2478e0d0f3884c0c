// SPDX-License-Identifier: MIT
// Writes that the port takes in part. No tty does that on demand, so the
// frames go into a stream socket with the smallest send buffer, whose far
// end the test reads: like a port whose queue is full, it takes the first
// part of a payload, then blocks until room is made.

#include "common.h"
#include "frames.h"
#include "image.h"
#include "launch.h"
#include "port.h"

#include <csignal>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

constexpr int image_size = 4096;
constexpr std::size_t frame_size = header_size + image_size;

// A connected stream socket pair: zelmu writes into the first, the test
// reads the second. With the smallest send buffer the kernel allows (about
// 4.5 KB of accounted memory) the header and some 2 KB of the payload are
// taken, and the rest waits for the reader.
struct line {
    int zelmu_end;
    int far_end;
};

line small_line()
{
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int smallest = 1;
    EXPECT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    return {pair[0], pair[1]};
}

int unread(int fd)
{
    int n = -1;
    EXPECT_EQ(ioctl(fd, FIONREAD, &n), 0);
    return n;
}

// Reads until the writer's end is closed, or for at most 20 s.
bytes read_to_end(int fd)
{
    bytes got;
    unsigned char chunk[1024];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 20'000) == 1) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

// The image as get_File would have loaded it.
image loaded(const bytes &content)
{
    image img;
    std::copy(content.begin(), content.end(), img.data);
    img.size = static_cast<int>(content.size());
    return img;
}

// The payload write blocks after part of the payload was taken, and a
// signal lands there: the write returns a short count, and the rest must
// still go, after what was taken and nothing twice. Without the resume the
// chip would get the start of the image and a success status.
TEST(short_write, is_resumed_until_the_whole_payload_is_sent)
{
    line port = small_line();
    const bytes content = sample_image(image_size);
    started zelmu([&] {
        close(port.far_end);
        struct sigaction nudge {};
        nudge.sa_handler = [](int) {}; // no SA_RESTART: the blocked write returns
        sigaction(SIGUSR1, &nudge, nullptr);
        serial_port socket(port.zelmu_end);
        perform_verify(socket, loaded(content));
    });
    close(port.zelmu_end);

    // Wait until the socket holds more than the header; nothing is read,
    // so the payload write can take no more and stays blocked.
    int held = 0;
    for (int i = 0; i < 200 && (held = unread(port.far_end)) <= static_cast<int>(header_size); ++i)
        usleep(10'000);
    EXPECT_GT(held, static_cast<int>(header_size)) << "no part of the payload was taken";
    EXPECT_LT(held, static_cast<int>(frame_size)) << "the payload was taken whole: nothing to resume";
    kill(zelmu.pid(), SIGUSR1);
    usleep(50'000); // the signal is handled before room is made

    const bytes got = read_to_end(port.far_end);
    close(port.far_end);
    const finished r = zelmu.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "   verifying...\n" + sent(image_size));
    EXPECT_EQ(got.size(), frame_size);
    EXPECT_EQ(got, frame(op_verify, content));
}

// The reader goes away while the payload is half sent: the driver-like
// case of part taken, then failure.
TEST(short_write, that_fails_reports_the_bytes_taken_and_ends_the_run)
{
    line port = small_line();
    const bytes content = sample_image(image_size);
    started zelmu([&] {
        close(port.far_end);
        signal(SIGPIPE, SIG_IGN);
        serial_port socket(port.zelmu_end);
        perform_verify(socket, loaded(content));
    });
    close(port.zelmu_end);
    usleep(300'000);
    close(port.far_end); // leaves without reading a byte
    const finished r = zelmu.finish();

    EXPECT_EQ(r.status, 1);
    const std::string intro = "   verifying...\n    -> ";
    const std::string outro = std::string(" Bytes sent\n") + write_error;
    ASSERT_EQ(r.out.substr(0, intro.size()), intro) << r.out;
    ASSERT_GT(r.out.size(), intro.size() + outro.size());
    EXPECT_EQ(r.out.substr(r.out.size() - outro.size()), outro) << r.out;
    const int taken = std::stoi(r.out.substr(intro.size()));
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, image_size);
}

} // namespace
