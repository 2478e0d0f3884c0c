// SPDX-License-Identifier: MIT
#include "give_back.h"

#include "uucp_lock.h"

#include <csignal>
#include <sys/ioctl.h>

namespace {

// The signals that end a run: Ctrl-C, kill, a hang-up of zelmu's own
// terminal, Ctrl-\.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The descriptor whose tty zelmu marked exclusive; -1 for none.
volatile sig_atomic_t exclusive_fd = -1;

void give_back(int signal)
{
    drop_exclusive();
    unlock();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
    raise(signal); // delivered once this handler returns
}

} // namespace

void catch_ending_signals()
{
    for (int s : ending_signals) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa {};
        sa.sa_handler = give_back;
        sigfillset(&sa.sa_mask); // one give-back at a time
        sigaction(s, &sa, nullptr);
    }
}

bool mark_exclusive(int fd)
{
    exclusive_fd = ioctl(fd, TIOCEXCL) == 0 ? fd : -1;
    return exclusive_fd >= 0;
}

void drop_exclusive()
{
    if (exclusive_fd >= 0)
        ioctl(exclusive_fd, TIOCNXCL);
    exclusive_fd = -1;
}
