// SPDX-License-Identifier: MIT
#include "give_back.h"

#include "descriptor_check.h"
#include "uucp_lock.h"

#include <csignal>
#include <sys/ioctl.h>

namespace {

// The signals sent from outside whose default action ends a process:
// Ctrl-C, kill, a hang-up of zelmu's own terminal, Ctrl-\; a closed pipe on
// stdout (`zelmu ... | head -3`), a caller's alarm() or timeout, the user
// signals, the profiling timers, I/O, power and a caller's resource limits.
// The real-time signals end a process too; they are taken below. Faults
// of zelmu's own (SIGSEGV, SIGABRT and the like) are not caught: a process
// in that state touches nothing more.
constexpr int ending_signals[] = {SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1,  SIGUSR2,
                                  SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGXCPU, SIGXFSZ, SIGSTKFLT};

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

namespace {

// Takes signal s over where it still has its default action: one the
// caller ignored stays ignored, and one zelmu handles itself (the tick's)
// stays zelmu's.
void catch_ending(int s)
{
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
        return;
    struct sigaction sa {};
    sa.sa_handler = give_back;
    sigfillset(&sa.sa_mask); // one give-back at a time
    sigaction(s, &sa, nullptr);
}

} // namespace

void catch_ending_signals()
{
    for (int s : ending_signals)
        catch_ending(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        catch_ending(s);
}

bool mark_exclusive(int fd)
{
    if (held_exclusively(fd))
        return false;
    exclusive_fd = ioctl(fd, TIOCEXCL) == 0 ? fd : -1;
    return true;
}

void drop_exclusive()
{
    if (exclusive_fd >= 0)
        ioctl(exclusive_fd, TIOCNXCL);
    exclusive_fd = -1;
}
