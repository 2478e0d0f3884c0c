// SPDX-License-Identifier: MIT
// What every open port holds is its own: a program that drives two ports
// holds a lock file for each and gives each back with its port, and one
// that is killed leaves neither port marked exclusive, nor a lock file
// behind, by the ending signals' handler.

#include "common.h"
#include "ending_signals.h"
#include "launch.h"
#include "port.h"

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>

namespace {

// Whether the tty at path stands marked exclusive: an open that the mark
// refuses (EBUSY), or, for root, whose open passes it, TIOCGEXCL.
bool marked(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY;
    int held = 0;
    const bool got = ioctl(fd, TIOCGEXCL, &held) == 0;
    close(fd);
    return got && held != 0;
}

TEST(ending_signal, gives_back_the_marks_of_every_open_port)
{
    pty_peer first, second;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        catch_ending_signals();
        serial_port a, b;
        const bool opened = a.open(first.path().c_str()).cause == refusal::none &&
                            b.open(second.path().c_str()).cause == refusal::none;
        const char said = opened ? 'y' : 'n';
        if (write(ready[1], &said, 1) != 1 || !opened)
            _exit(2);
        for (;;)
            pause();
    }
    close(ready[1]);
    char said = 0;
    ASSERT_EQ(read(ready[0], &said, 1), 1);
    close(ready[0]);
    ASSERT_EQ(said, 'y') << "the two ports were not opened";
    EXPECT_TRUE(marked(first.path()));
    EXPECT_TRUE(marked(second.path()));
    EXPECT_TRUE(std::filesystem::exists(uucp_lock(first.path())));

    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    EXPECT_FALSE(marked(first.path())) << "the first port's mark was left";
    EXPECT_FALSE(marked(second.path())) << "the second port's mark was left";
    EXPECT_FALSE(std::filesystem::exists(uucp_lock(first.path())));
    EXPECT_FALSE(std::filesystem::exists(uucp_lock(second.path())));
}

// The lock file of the port at path, as it stands: "" where there is none.
std::string lock_text(const std::string &path)
{
    const std::string file = uucp_lock(path);
    if (!std::filesystem::exists(file))
        return "";
    const bytes text = read_file(file);
    return {text.begin(), text.end()};
}

// Each port takes its own lock at its open and its close gives back that
// one: the second port's open is neither told its path is locked nor
// left without a lock file, and the first port's close leaves the second
// port's lock standing.
TEST(two_ports, each_hold_and_give_back_their_own_lock)
{
    pty_peer first, second;
    const std::string mine = hdb_pid(getpid());
    serial_port a, b;
    ASSERT_EQ(a.open(first.path().c_str()).cause, refusal::none);
    ASSERT_EQ(b.open(second.path().c_str()).cause, refusal::none);
    EXPECT_EQ(lock_text(first.path()), mine) << "the first port's lock";
    EXPECT_EQ(lock_text(second.path()), mine) << "the second port's lock";

    a.close();
    EXPECT_EQ(lock_text(first.path()), "") << "the first port's lock was left";
    EXPECT_EQ(lock_text(second.path()), mine) << "the first port's close took the second port's lock";
    b.close();
    EXPECT_EQ(lock_text(second.path()), "") << "the second port's lock was left";
}

} // namespace
