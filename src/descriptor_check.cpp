// SPDX-License-Identifier: MIT
#include "descriptor_check.h"

#include "line_watch.h"

#include <cerrno>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

refusal claim_descriptor(int fd, const port_check &before)
{
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != before.node.st_rdev)
        return refusal::changed;
    if (before.dry_run)
        return refusal::none;
    if (!isatty(fd))
        return refusal::not_a_tty;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return refusal::flocked;
    return refusal::none;
}

bool held_exclusively(int fd)
{
    int held = 0;
    return ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0;
}

// The open itself does not wait for carrier (O_NONBLOCK): a blocking open
// that is interrupted shuts the port down again and drops DTR and RTS,
// which resets a programmer powered from them.
bool carrier_up(int fd, double wait)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0 || (t.c_cflag & CLOCAL) != 0)
        return true;
    const double end = now() + wait;
    int lines = 0;
    while (ioctl(fd, TIOCMGET, &lines) == 0 && (lines & TIOCM_CD) == 0) {
        if (now() >= end)
            return false;
        tick_sleep();
    }
    return true;
}
