// SPDX-License-Identifier: MIT
#include "terminal.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

bool is_dry_run_device(dev_t rdev)
{
    return rdev == makedev(1, 3) || rdev == makedev(1, 7);
}

bool is_refused_terminal(dev_t rdev)
{
    constexpr unsigned tty_major = 5, last_special = 3; // tty, console, ptmx, ttyprintk
    constexpr unsigned vt_major = 4, last_vt = 63;
    return (major(rdev) == tty_major && minor(rdev) <= last_special) ||
           (major(rdev) == vt_major && minor(rdev) <= last_vt);
}

bool is_pty_slave(dev_t rdev)
{
    constexpr unsigned pty_slave_first = 136, pty_slave_last = 143;
    return major(rdev) >= pty_slave_first && major(rdev) <= pty_slave_last;
}

// The kernel files every tty in the tty class, except the pseudo-terminal
// slaves of devpts. Where /sys is not mounted, the check on the descriptor
// stands alone.
bool is_terminal_number(dev_t rdev)
{
    if (is_pty_slave(rdev))
        return true;
    struct stat sys {};
    if (stat("/sys/dev/char", &sys) != 0)
        return true;
    char node[64];
    snprintf(node, sizeof node, "/sys/dev/char/%u:%u/subsystem", major(rdev), minor(rdev));
    char link[256];
    const ssize_t n = readlink(node, link, sizeof link - 1);
    if (n <= 0)
        return false;
    link[n] = '\0';
    const char *name = strrchr(link, '/');
    return name != nullptr && strcmp(name, "/tty") == 0;
}
