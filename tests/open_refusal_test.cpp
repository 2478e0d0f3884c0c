// SPDX-License-Identifier: MIT
// What refuses the port's open, at the start of the run and at the
// settle's reopen: the run ends with the opening error before anything is
// written.

#include "common.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

namespace {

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

} // namespace
