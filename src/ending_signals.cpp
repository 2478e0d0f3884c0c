// SPDX-License-Identifier: MIT
#include "ending_signals.h"

#include "uucp_lock.h"

#include <cerrno>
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

// What the open ports hold: a port in the run, and a few more for a
// program that drives several.
struct entry {
    volatile sig_atomic_t used;
    volatile sig_atomic_t marked_fd; // the descriptor whose tty the port marked exclusive; -1 for none
    uucp_port_lock *volatile lock;   // the port's UUCP lock, set before the lock is taken
};
constexpr int room = 8;
entry registry[room];

void give_back(int signal)
{
    // The signal is raised again below and ends the process once this
    // handler returns; until then the code it interrupted may still look
    // at errno (a sanitizer's runtime, which holds signals back to a safe
    // point, does), so it gets back the errno it had.
    const int interrupted_errno = errno;
    for (entry &e : registry) {
        if (e.used == 0)
            continue;
        if (e.marked_fd >= 0)
            ioctl(e.marked_fd, TIOCNXCL);
        if (e.lock != nullptr)
            e.lock->release();
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
    errno = interrupted_errno; // a raise() that works leaves it alone
    raise(signal);             // delivered once this handler returns
}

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

bool held_by_port::enter()
{
    for (int k = 0; k < room && entry_ < 0; ++k)
        if (registry[k].used == 0) {
            registry[k].marked_fd = -1;
            registry[k].lock = nullptr;
            registry[k].used = 1;
            entry_ = k;
        }
    return entry_ >= 0;
}

void held_by_port::marked(int fd)
{
    if (entry_ >= 0)
        registry[entry_].marked_fd = fd;
}

void held_by_port::locked(uucp_port_lock *lock)
{
    if (entry_ >= 0)
        registry[entry_].lock = lock;
}

void held_by_port::leave()
{
    if (entry_ < 0)
        return;
    registry[entry_].used = 0;
    registry[entry_].marked_fd = -1;
    registry[entry_].lock = nullptr;
    entry_ = -1;
}
