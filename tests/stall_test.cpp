// SPDX-License-Identifier: MIT
// A line on which nothing leaves. A pty always takes a frame at once, so
// the frames are sent into a pipe that nobody reads: like a port whose CTS
// is held low, it takes what fits and then blocks for ever.

#include "common.h"
#include "frames.h"
#include "image.h"
#include "launch.h"
#include "port.h"

#include <csignal>
#include <fcntl.h>

namespace {

struct stall_case {
    const char *name;
    std::size_t prefill; // bytes already stuck in the line
    void (*action)(serial_port &port, const image &img);
    std::string out;
    bool signals_blocked = false; // as zelmu may inherit its signal mask
};

class stall : public testing::TestWithParam<stall_case> {};

// The run ends with the write error once nothing has left for 10 s: a
// payload reports what the line took first. It never waits for ever.
TEST_P(stall, ends_the_run_with_the_write_error)
{
    const stall_case &c = GetParam();
    int line[2];
    ASSERT_EQ(pipe(line), 0);
    ASSERT_EQ(fcntl(line[1], F_SETPIPE_SZ, 4096), 4096);
    const bytes stuck(c.prefill, 0x55);
    ASSERT_EQ(write(line[1], stuck.data(), stuck.size()), static_cast<ssize_t>(stuck.size()));

    const auto start = std::chrono::steady_clock::now();
    started zelmu([&] {
        if (c.signals_blocked) {
            // The tick's real-time signal among them.
            sigset_t all;
            sigfillset(&all);
            sigprocmask(SIG_BLOCK, &all, nullptr);
        }
        serial_port pipe_end(line[1]);
        image img;
        const bytes content = sample_image(4096);
        std::copy(content.begin(), content.end(), img.data);
        img.size = 4096;
        c.action(pipe_end, img);
    });
    const finished r = zelmu.finish(); // a hang is left to CTest's timeout
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(line[0]);
    close(line[1]);

    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_GE(seconds, 10.0);
    EXPECT_LE(seconds, 12.0) << "waited longer than the line's 10 s";
}

constexpr const char *failed = write_error;

void erase(serial_port &port, const image &)
{
    perform_erase(port);
}

// A one-page pipe holds 4096 bytes and takes a whole page or nothing: the
// header of a write frame fits, its 4096-byte payload does not; the header
// of an erase frame finds the page already full.
INSTANTIATE_TEST_SUITE_P(
    line, stall,
    testing::Values(stall_case{"in_the_payload", 0, perform_write, "   writing...\n" + sent(0) + failed},
                    stall_case{"in_the_header", 4096, erase, std::string("   erasing...\n") + failed},
                    stall_case{"with_every_signal_blocked", 0, perform_write,
                               "   writing...\n" + sent(0) + failed, true}),
    [](const testing::TestParamInfo<stall_case> &i) { return std::string(i.param.name); });

} // namespace
