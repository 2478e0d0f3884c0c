// SPDX-License-Identifier: MIT
// The port: working settings, restoring them, the open flags, and the
// stand-ins /dev/null and /dev/full. What refuses an open is in
// open_refusal_test.cpp, the port's locks in lock_test.cpp.

#include "common.h"

#include <fcntl.h>

namespace {

// The settings a session held once it stood open for a while.
const termios &settled(const session &s)
{
    static const termios none{};
    EXPECT_TRUE(s.settled.has_value()) << "session closed before its settings were sampled";
    return s.settled ? *s.settled : none;
}

TEST(settings, are_raw_1200_during_the_run_and_restored_after)
{
    scratch dir;
    const std::string path = dir.file("fw.bin", sample_image(64));
    pty_peer peer;
    const termios before = unusual_settings(peer.settings());
    peer.set_settings(before);
    const termios working = working_settings(before);

    peer_run pr = run_on(peer, {"-e", "-w", "-v", path});
    ASSERT_EQ(pr.result.status, 0);
    ASSERT_EQ(pr.sessions.size(), 3u);

    ASSERT_TRUE(pr.sessions[0].at_first_byte.has_value());
    expect_settings(*pr.sessions[0].at_first_byte, working, "after open_port");
    expect_settings(settled(pr.sessions[1]), working, "in the settle after erase");
    expect_settings(settled(pr.sessions[2]), working, "in the settle after write");
    expect_settings(peer.settings(), before, "after the run");

    // What cfmakeraw leaves alone really stayed: stop bits, flow control,
    // modem control, hang-up on close, XON/XOFF input control.
    const termios &during = settled(pr.sessions[1]);
    EXPECT_EQ(cfgetospeed(&during), B1200);
    EXPECT_EQ(cfgetispeed(&during), B1200);
    EXPECT_EQ(during.c_cflag & (CSTOPB | CRTSCTS | CLOCAL | HUPCL), CSTOPB | CRTSCTS | CLOCAL | HUPCL);
    EXPECT_TRUE(during.c_iflag & IXOFF);
    EXPECT_FALSE(during.c_iflag & IXON);
    EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(during.c_oflag & OPOST);
}

// Someone changes the line during the first settle. The second settle must
// apply the working settings computed at the start, not re-read ones, and
// the end of the run must restore the settings from before the run.
TEST(settings, settle_reapplies_the_first_working_settings_and_the_end_the_first_backup)
{
    scratch dir;
    const std::string path = dir.file("fw.bin", sample_image(64));
    pty_peer peer;
    const termios before = unusual_settings(peer.settings());
    peer.set_settings(before);
    std::atomic<pid_t> pid{0};
    bool changed = false;
    peer.on_settled = [&](std::size_t index) {
        if (index != 1)
            return;
        changed = held_in_the_settle(pid.load(), [&] {
            termios t = peer.settings();
            t.c_cflag &= ~(CSTOPB | CRTSCTS);
            cfsetospeed(&t, B4800);
            cfsetispeed(&t, B4800);
            peer.set_settings(t);
        });
    };

    peer_run pr = run_on(peer, {"-e", "-w", "-v", path}, &pid);
    ASSERT_TRUE(changed) << "the first settle was not caught";
    ASSERT_EQ(pr.result.status, 0);
    ASSERT_EQ(pr.sessions.size(), 3u);
    expect_settings(settled(pr.sessions[2]), working_settings(before), "in the second settle");
    expect_settings(peer.settings(), before, "after the run");
}

TEST(settings, device_alone_opens_sets_restores_and_closes)
{
    pty_peer peer;
    const termios before = unusual_settings(peer.settings());
    peer.set_settings(before);
    peer_run pr = run_on(peer, {});

    EXPECT_EQ(pr.result.out, head(peer.path(), "") + "\n\n");
    EXPECT_EQ(pr.result.status, 0);
    ASSERT_EQ(pr.sessions.size(), 1u);
    EXPECT_TRUE(pr.sessions[0].bytes.empty());
    expect_settings(peer.settings(), before, "after the run");
}

// The port is opened read-write with synchronised writes and nothing else:
// no O_NONBLOCK, so every call blocks.
TEST(open_flags, are_read_write_and_dsync)
{
    pty_peer peer;
    std::atomic<pid_t> pid{0};
    std::vector<std::vector<int>> probes; // the flags of each descriptor on the port
    const auto probe = [&] {
        std::vector<int> &flags = probes.emplace_back();
        const std::string fd_dir = "/proc/" + std::to_string(pid.load()) + "/fd";
        for (const auto &entry : std::filesystem::directory_iterator(fd_dir)) {
            std::error_code ec;
            if (std::filesystem::read_symlink(entry.path(), ec) != peer.path())
                continue;
            std::ifstream info("/proc/" + std::to_string(pid.load()) + "/fdinfo/" +
                               entry.path().filename().string());
            std::string key;
            while (info >> key)
                if (key == "flags:") {
                    std::string octal;
                    info >> octal;
                    flags.push_back(static_cast<int>(std::stol(octal, nullptr, 8)));
                }
        }
    };
    peer.on_settled = [&](std::size_t) { held_in_the_settle(pid.load(), probe); };
    peer_run pr = run_on(peer, {"-e", "-e"}, &pid);
    ASSERT_EQ(pr.result.status, 0);
    ASSERT_EQ(probes.size(), 1u) << "the settle was not caught";
    const int mask = O_ACCMODE | O_SYNC | O_NONBLOCK | O_APPEND | O_CLOEXEC | O_TRUNC;
    for (const std::vector<int> &flags : probes) {
        ASSERT_EQ(flags.size(), 1u) << "one descriptor on the port, the old one closed";
        EXPECT_EQ(flags[0] & mask, O_RDWR | O_DSYNC);
    }
}

// /dev/null is a character device that takes every byte but is no tty:
// the settings calls fail unnoticed and the run goes on.
TEST(non_terminal, dev_null_runs_and_reports_its_counts)
{
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(300));
    finished r = run(zelmu_path, {"/dev/null", "-e", "-w", "-v", image});
    EXPECT_EQ(r.out, head("/dev/null", " erase write verify") + file_lines(image, 300) +
                         "\n   erasing...\n   writing...\n" + sent(300) + "   verifying...\n" + sent(300) +
                         "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Two settles, each between 1.0 and 1.5 s.
    EXPECT_GE(r.seconds, 2.0);
    EXPECT_LE(r.seconds, 2 * settle_max);
}

// /dev/full refuses every write: that is a failed frame, not a success.
TEST(non_terminal, dev_full_fails_at_the_first_frame)
{
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(300));
    struct full_case {
        std::vector<std::string> options;
        std::string expected;
    };
    const std::string failed = write_error;
    for (const full_case &c : {
             full_case{{"-t"}, head("/dev/full", " test") + "\n   transmission test...\n" + failed},
             full_case{{"-e", "-w", image},
                       head("/dev/full", " erase write") + file_lines(image, 300) + "\n   erasing...\n" +
                           failed},
             full_case{{"-w", image},
                       head("/dev/full", " write") + file_lines(image, 300) + "\n   writing...\n" + failed},
             full_case{{"-v", image},
                       head("/dev/full", " verify") + file_lines(image, 300) + "\n   verifying...\n" +
                           failed},
         }) {
        std::vector<std::string> args = {"/dev/full"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        finished r = run(zelmu_path, args);
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
}

} // namespace
