// SPDX-License-Identifier: MIT
#include "port_check.h"

#include "terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/sysmacros.h>

namespace {

// The controlling terminal of the process, by its device number from
// /proc/self/stat (tty_nr, the seventh field); 0 for none or no /proc.
dev_t controlling_terminal()
{
    FILE *f = fopen("/proc/self/stat", "re");
    if (f == nullptr)
        return 0;
    char text[1024];
    const std::size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    // The command's name, in parentheses, may hold anything: the fields
    // follow its last closing parenthesis.
    char *field = strrchr(text, ')');
    if (field == nullptr || field[1] != ' ' || field[2] == '\0')
        return 0;
    field += 3; // past ") " and the state letter
    long tty_nr = 0;
    for (int k = 0; k < 4; ++k) // the parent, the group, the session, the terminal
        tty_nr = strtol(field, &field, 10);
    const auto nr = static_cast<unsigned long>(tty_nr);
    return makedev((nr >> 8) & 0xfff, (nr & 0xff) | ((nr >> 12) & 0xfff00));
}

} // namespace

bool is_device_path(const char *path)
{
    constexpr char prefix[] = "/dev/";
    return strncmp(path, prefix, sizeof prefix - 1) == 0;
}

port_check check_before_open(const char *path, bool (*lock)(const char *path))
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
    } else if (!lock(path)) {
        c.cause = refusal::locked;
    }
    return c;
}
