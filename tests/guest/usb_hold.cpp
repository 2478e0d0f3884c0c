// SPDX-License-Identifier: MIT
// usb-hold PORT COMMAND [ARG...]: runs COMMAND, and holds it right after
// its first close of PORT until PORT is gone from /dev; then lets it go on
// and exits with its status.
//
// The guest runs zelmu under it to unplug the adapter between the settle's
// close and its reopen. That gap lasts a few milliseconds, far less than an
// unplug takes from the host, so zelmu is held there instead: traced, and
// stopped at the entry of its first system call after the port was
// released. The kernel releases a closed tty on the way back to user space,
// after the close's own exit stop and before the next entry, and reports
// the release to inotify as it happens, so the first entry at which the
// inotify event is readable is the first system call after the release.
// The stop is announced on standard error as "@@held".

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto gone_limit = std::chrono::seconds(20);

int fail(const char *what)
{
    std::fprintf(stderr, "usb-hold: %s\n", what);
    return 2;
}

bool closed(int watch)
{
    char events[4096];
    return read(watch, events, sizeof events) > 0;
}

// Waits for the port's device node to go, as an unplug takes it.
void wait_gone(const char *port)
{
    const auto until = std::chrono::steady_clock::now() + gone_limit;
    while (access(port, F_OK) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return fail("usage: usb-hold PORT COMMAND [ARG...]");
    const char *port = argv[1];
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, port, IN_CLOSE_WRITE) < 0)
        return fail("cannot watch the port");

    const pid_t child = fork();
    if (child < 0)
        return fail("cannot fork");
    if (child == 0) {
        // Traced from here: the exec stops before the command's first
        // instruction.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) < 0 || !WIFSTOPPED(status))
        return fail("cannot run the command");
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);

    int signal = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, child, nullptr, signal);
        if (waitpid(child, &status, 0) < 0)
            return fail("lost the command");
        if (WIFEXITED(status) || WIFSIGNALED(status))
            return fail("the command ended without closing the port");
        signal = 0;
        const int stop = WSTOPSIG(status);
        if (stop == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info);
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && closed(watch))
                break;
        } else {
            signal = stop; // the command's own, such as its SIGALRM ticks
        }
    }

    std::fputs("@@held\n", stderr);
    wait_gone(port);
    ptrace(PTRACE_DETACH, child, nullptr, nullptr);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
