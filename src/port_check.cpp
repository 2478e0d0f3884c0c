// SPDX-License-Identifier: MIT
#include "port_check.h"

#include "terminal.h"
#include "uucp_lock.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/sysmacros.h>

dev_t terminal_in_stat(const char *text)
{
    // The command's name, in parentheses, may hold anything: the fields
    // follow its last closing parenthesis.
    const char *close = strrchr(text, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0')
        return 0;
    char *field = const_cast<char *>(close) + 3; // past ") " and the state letter
    long tty_nr = 0;
    for (int k = 0; k < 4; ++k) // the parent, the group, the session, the terminal
        tty_nr = strtol(field, &field, 10);
    const auto nr = static_cast<unsigned long>(tty_nr);
    return makedev((nr >> 8) & 0xfff, (nr & 0xff) | ((nr >> 12) & 0xfff00));
}

namespace {

// The controlling terminal of the process, from /proc/self/stat; 0 for
// none or no /proc.
dev_t controlling_terminal()
{
    FILE *f = fopen("/proc/self/stat", "re");
    if (f == nullptr)
        return 0;
    char text[1024];
    const std::size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    return terminal_in_stat(text);
}

// Whether a live process holds the port's UUCP lock, judged as the lock is
// judged when it is taken, taking nothing.
bool locked(const char *path)
{
    char file[PATH_MAX + 32];
    pid_t pid = 0;
    return port_locked(path, file, static_cast<int>(sizeof file), &pid);
}

} // namespace

bool is_device_path(const char *path)
{
    constexpr char prefix[] = "/dev/";
    return strncmp(path, prefix, sizeof prefix - 1) == 0;
}

port_check check_before_lock(const char *path)
{
    port_check c;
    if (stat(path, &c.node) != 0) {
        c.error = errno;
        c.cause = refusal::missing;
    } else if (!S_ISCHR(c.node.st_mode)) {
        c.cause = refusal::not_a_device;
    } else if (is_refused_terminal(c.node.st_rdev)) {
        c.cause = refusal::not_a_port;
    } else if (const dev_t own = controlling_terminal(); own != 0 && c.node.st_rdev == own) {
        // The caller's own terminal under its own name (/dev/pts/N for a
        // shell's pty) is refused as /dev/tty is: the frames would go onto
        // the screen and the terminal would be left raw.
        c.cause = refusal::own_terminal;
    } else if ((c.dry_run = is_dry_run_device(c.node.st_rdev))) {
        // A stand-in takes no lock and has no terminal to check.
    } else if (!is_terminal_number(c.node.st_rdev)) {
        c.cause = refusal::not_a_terminal;
    }
    return c;
}

port_check check_before_open(const char *path)
{
    port_check c = check_before_lock(path);
    if (c.cause == refusal::none && !c.dry_run && locked(path))
        c.cause = refusal::locked;
    return c;
}
