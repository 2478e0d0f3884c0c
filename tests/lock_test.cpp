// SPDX-License-Identifier: MIT
// The port's locks: a program that holds the port's flock, and a second
// zelmu, keep zelmu out with nothing written. The UUCP lock file and the
// exclusive mark, which other programs share, are in share_test.cpp.

#include "common.h"

#include <sys/file.h>

namespace {

// One user of the port at a time: a terminal program left open on it, or a
// second zelmu, would put its bytes between the frames.
TEST(lock, held_by_another_refuses_the_run_with_nothing_written)
{
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(32));
    pty_peer peer;
    const termios before = unusual_settings(peer.settings());
    peer.set_settings(before);
    const int holder = open(peer.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    finished r = run(zelmu_path, {peer.path(), "-e", "-w", image});
    EXPECT_EQ(r.out, head(peer.path(), " erase write") + file_lines(image, 32) + "\n" + open_error);
    EXPECT_EQ(r.status, 1);
    unsigned char got[64];
    EXPECT_LT(read(peer.master(), got, sizeof got), 0) << "bytes reached the line";
    expect_settings(peer.settings(), before, "after the refused run");
    close(holder);
}

TEST(lock, a_second_run_is_refused_while_the_first_one_runs)
{
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(64));
    pty_peer peer;
    finished second;
    std::atomic<pid_t> pid{0};
    peer.on_settled = [&](std::size_t index) {
        if (index == 1) // in the first run's settle after the erase, the first run held there
            held_in_the_settle(pid.load(), [&] { second = run(zelmu_path, {peer.path(), "-t"}); });
    };
    peer_run first = run_on(peer, {"-e", "-w", "-v", image}, &pid);
    ASSERT_EQ(second.status, 1) << "the second run was not tried in the settle: " << second.out;

    EXPECT_EQ(second.out, head(peer.path(), " test") + "\n" + open_error);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(first.result.status, 0) << first.result.out;
    ASSERT_EQ(first.sessions.size(), 3u);
    // Only the first run's frames: the test frame never came between them.
    EXPECT_EQ(first.sessions[0].bytes, frame(op_erase));
    EXPECT_EQ(first.sessions[1].bytes, frame(op_write, sample_image(64)));
    EXPECT_EQ(first.sessions[2].bytes, frame(op_verify, sample_image(64)));
}

} // namespace
