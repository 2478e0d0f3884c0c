// SPDX-License-Identifier: MIT
// The port: working settings, restoring them, the open flags, and the ways
// opening and writing fail.

#include "common.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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

// A device that cannot be opened, or that is no terminal, ends the run
// before anything is written: a file or a disk under /dev would take the
// frames over its first bytes, and a watchdog, a flash chip or /dev/mem
// would do harm on the open alone.
TEST(open_failure, ends_the_run_before_any_frame)
{
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(32));
    const std::string shm_file = "/dev/shm/zelmu-test-" + std::to_string(getpid());
    std::ofstream(shm_file) << "keep";

    for (const std::string &device : {std::string("/dev/"), std::string("/dev/no-such-port"), shm_file,
                                      std::string("/dev/../") + shm_file.substr(1), std::string("/dev/zero"),
                                      std::string("/dev/urandom")}) {
        SCOPED_TRACE(device);
        finished r = run(zelmu_path, {device, "-e", "-w", image});
        EXPECT_EQ(r.out, head(device, " erase write") + file_lines(image, 32) + "\n" + open_error);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(read_file(shm_file), (bytes{'k', 'e', 'e', 'p'}));
    std::filesystem::remove(shm_file);
}

// A character device that is no terminal is not even opened. A node of
// our own for /dev/zero's device number shows it, through inotify on
// just that node.
TEST(open_failure, a_non_terminal_device_is_never_opened)
{
    scratch dir;
    const std::string node = dir.path("zero");
    struct stat zero {};
    ASSERT_EQ(stat("/dev/zero", &zero), 0);
    if (mknod(node.c_str(), S_IFCHR | 0600, zero.st_rdev) != 0)
        GTEST_SKIP() << "cannot make a device node here (needs root): " << strerror(errno);
    const int probe = open(node.c_str(), O_RDONLY);
    if (probe < 0)
        GTEST_SKIP() << "device nodes cannot be opened in " << node << " (nodev)";
    close(probe);

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, node.c_str(), IN_OPEN), 0);
    const std::string device = "/dev/.." + node; // under /dev/ as zelmu asks
    finished r = run(zelmu_path, {device, "-t"});
    EXPECT_EQ(r.out, head(device, " test") + "\n" + open_error);
    EXPECT_EQ(r.status, 1);
    char events[256];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the device was opened";
    close(watch);
}

// Where /sys is not mounted the device number tells nothing, and the check
// on the open descriptor refuses what is no terminal.
TEST(open_failure, without_sys_a_non_terminal_is_still_refused)
{
    const std::string unshare = on_path("unshare");
    if (unshare.empty())
        GTEST_SKIP() << "no unshare (util-linux)";
    // A private mount namespace with an empty /sys; 77 when it cannot be made.
    const std::string script = "mount -t tmpfs none /sys 2>/dev/null || exit 77; exec \"$0\" \"$@\"";
    finished r = run(
        unshare, {"--mount", "--propagation", "private", "sh", "-c", script, zelmu_path, "/dev/zero", "-t"});
    if (r.status == 77 || r.err.find("unshare") != std::string::npos)
        GTEST_SKIP() << "cannot unmount /sys here (needs root): " << r.err;
    EXPECT_EQ(r.out, head("/dev/zero", " test") + "\n" + open_error);
    EXPECT_EQ(r.status, 1);
}

// The settle's reopen fails in the same way: the port's node is swapped
// for a regular file, or removed, while the first settle waits.
TEST(open_failure, at_the_settle_ends_the_run)
{
    for (bool replace_with_file : {true, false}) {
        SCOPED_TRACE(replace_with_file ? "replaced by a file" : "removed");
        scratch dir;
        const std::string image = dir.file("fw.bin", sample_image(32));
        const std::string link = "/dev/shm/zelmu-test-link-" + std::to_string(getpid());
        pty_peer peer;
        std::filesystem::create_symlink(peer.path(), link);
        std::atomic<pid_t> pid{0};
        std::atomic<bool> swapped{false};
        peer.on_settled = [&](std::size_t index) {
            if (index != 1)
                return; // only in the settle after the erase
            swapped = held_in_the_settle(pid.load(), [&] {
                std::filesystem::remove(link);
                if (replace_with_file)
                    std::ofstream(link) << "keep";
            });
        };

        peer.start();
        finished r = run(zelmu_path, {link, "-e", "-w", image}, &pid);
        EXPECT_TRUE(swapped) << "the settle was not caught";
        std::vector<session> sessions = peer.stop();

        EXPECT_EQ(r.out, head(link, " erase write") + file_lines(image, 32) +
                             "\n   erasing...\n   writing...\n" + sent(32) + open_error);
        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(sessions.size(), 2u);
        EXPECT_EQ(sessions[1].bytes, frame(op_write, sample_image(32)));
        if (replace_with_file) {
            EXPECT_EQ(read_file(link), (bytes{'k', 'e', 'e', 'p'}));
        }
        std::filesystem::remove(link);
    }
}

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
