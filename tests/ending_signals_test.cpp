// SPDX-License-Identifier: MIT
// The ending signals' handler gives back what every open port holds: a
// program that drives two ports and is killed leaves neither marked
// exclusive, nor a lock file behind.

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

} // namespace
