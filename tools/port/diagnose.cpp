// SPDX-License-Identifier: MIT
#include "diagnose.h"

#include "descriptor_check.h"
#include "names.h"
#include "port_check.h"
#include "working_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::string numbers(dev_t rdev)
{
    return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

std::string who(const holder &h)
{
    return "process " + std::to_string(h.pid) + (h.command.empty() ? "" : " (" + h.command + ")");
}

// ls -l's mode of a character device: "crw-rw----".
std::string mode_text(mode_t mode)
{
    std::string text = "c---------";
    const char *letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        if ((mode & (0400U >> bit)) != 0)
            text[static_cast<std::size_t>(bit) + 1] = letters[bit];
    return text;
}

// Who may open the node, and how the user comes to be among them.
std::string permission_fix(const struct stat &node)
{
    const std::string owner = user_name(node.st_uid), group = group_name(node.st_gid);
    const std::string mode =
        "no permission to open it (" + mode_text(node.st_mode) + " " + owner + ":" + group + ")";
    if (group_may_open(node))
        return mode + ": only " + owner + " and the group " + group +
               " may open it; join the group with sudo adduser $USER " + group + ", then log in again";
    if (node.st_uid == 0)
        return mode + ": only root may open it; ask root for a group you can join (a udev rule with "
                      "GROUP=\"dialout\", MODE=\"0660\" gives the port to dialout)";
    return mode + ": only its owner " + owner + " and root may open it; ask " + owner +
           " or root to let you have it";
}

std::string refused_terminal(dev_t rdev)
{
    if (major(rdev) == 4)
        return "the virtual console tty" + std::to_string(minor(rdev)) + ", no serial port (a typo for ttyS" +
               std::to_string(minor(rdev)) + "?): give the programmer's port; zelmu-port lists them";
    switch (minor(rdev)) {
    case 0:
        return "/dev/tty, the terminal you type in, no serial port: give the programmer's port; zelmu-port "
               "lists them";
    case 1:
        return "the system console, no serial port: give the programmer's port; zelmu-port lists them";
    case 2:
        return "/dev/ptmx makes a new pseudo-terminal that nobody reads, no port: give the programmer's "
               "port, or the /dev/pts/N that zelmu-emu prints";
    default:
        return "the kernel's printk terminal, no serial port: give the programmer's port; zelmu-port lists "
               "them";
    }
}

std::string lock_text(const std::string &path)
{
    const lock_file l = uucp_lock_of(path);
    const holder h{"lock", l.pid, l.pid != 0 ? command_of(l.pid) : ""};
    if (l.pid == 0) {
        struct stat file {};
        const std::vector<holder> takers =
            stat(l.file.c_str(), &file) == 0 ? flock_holders(file) : std::vector<holder>{};
        if (takers.empty())
            return "locked with " + l.file +
                   ", which names no live process but is held by a run taking it over: try again in a moment";
        return "locked with " + l.file + ", which names no live process, but " + who(takers.front()) +
               " holds its flock, as a run taking it over does: try again in a moment, or end that program";
    }
    if (h.command == "zelmu")
        return "in use by another zelmu, " + who(h) + ", whose lock is " + l.file +
               ": wait for its run to end";
    return "locked by " + who(h) + " with " + l.file + ": end that program, or wait for it";
}

std::string flock_text(const std::vector<holder> &flocks)
{
    std::string text = "locked with flock, as picocom, tio and zelmu lock a port";
    if (!flocks.empty())
        text += ", by " + who(flocks.front());
    return text + ": end that program first";
}

void refuse(verdict &v, const char *cause, const std::string &text)
{
    v.cause = cause;
    v.text = text;
}

// Another program's TIOCEXCL: the open's EBUSY, or root's open that
// passed it.
void refuse_exclusive(verdict &v)
{
    refuse(v, "exclusive",
           "held exclusively (TIOCEXCL) by another program" +
               (v.holders.empty() ? std::string() : " (" + describe(v.holders) + ")") +
               ": end that program first");
}

// Tells the cause of a refusal with its fix, as zelmu's checks meet them in
// zelmu's order; false for a cause that is none, or none of a port's (the
// tick, the handler's room, a line stalled behind another program's bytes).
bool tell(verdict &v, const port_refusal &r)
{
    switch (r.cause) {
    case refusal::none:
        return false;
    case refusal::missing:
        v.cause = "missing";
        v.text = r.error == ENOENT ? "no such device: plug the adapter in, or find its name with zelmu-port"
                                   : std::string("cannot be looked up (") + strerror(r.error) +
                                         "): check the path's folders";
        return true;
    case refusal::not_a_device:
        v.cause = "not_a_device";
        v.text = S_ISDIR(r.node.st_mode)   ? "a folder, no device: give a port in it"
                 : S_ISREG(r.node.st_mode) ? "a regular file, no device: give the programmer's port"
                                           : "no character device: give the programmer's port";
        v.text += "; zelmu-port lists the ports";
        return true;
    case refusal::not_a_port:
        v.cause = "not_a_port";
        v.text = refused_terminal(r.node.st_rdev);
        return true;
    case refusal::own_terminal:
        v.cause = "own_terminal";
        v.text =
            "the terminal you run in: zelmu's frames would go onto the screen; give the programmer's port";
        return true;
    case refusal::not_a_terminal:
        v.cause = "not_a_terminal";
        v.text = "a character device (" + numbers(r.node.st_rdev) +
                 ") but no terminal: give the programmer's port; zelmu-port lists them";
        return true;
    case refusal::locked:
        v.cause = "uucp_lock";
        v.text = lock_text(v.port);
        return true;
    case refusal::open_failed:
        if (r.error == EBUSY)
            refuse_exclusive(v);
        else if (r.error == EACCES || r.error == EPERM)
            refuse(v, "permission", permission_fix(r.node));
        else if (r.error == ENXIO || r.error == ENODEV || r.error == EIO)
            refuse(v, "open_failed",
                   std::string("the device does not answer (") + strerror(r.error) +
                       "): the adapter is unplugged, or no UART is at this port");
        else
            refuse(v, "open_failed", std::string("cannot be opened (") + strerror(r.error) + ")");
        return true;
    case refusal::changed:
        refuse(v, "changed", "the node changed between the look and the open: try again");
        return true;
    case refusal::not_a_tty:
        refuse(v, "not_a_terminal", "no terminal: give the programmer's port; zelmu-port lists them");
        return true;
    case refusal::flocked:
        refuse(v, "flock", flock_text(flock_holders(r.node)));
        return true;
    case refusal::exclusive:
        refuse_exclusive(v);
        return true;
    case refusal::no_carrier:
        refuse(v, "no_carrier",
               "no carrier: the port heeds the modem lines (-clocal) and carrier detect is low, for "
               "which zelmu waits " +
                   std::to_string(stall_limit) + " s: stty -F " + v.node + " clocal");
        return true;
    case refusal::no_1200_baud:
        refuse(v, "no_1200_baud",
               "does not take 1200 baud, 8 data bits, no parity (a CP2105's second port goes no "
               "lower than 2400): use a port that does");
        return true;
    case refusal::no_tick:
    case refusal::no_room:
    case refusal::stalled:
        return false;
    }
    return false;
}

// zelmu's checks on the descriptor, on a descriptor of the port's own,
// which is closed again with the settings as they were. Nothing is
// written and nothing flushed.
void check_open(verdict &v, const port_check &c)
{
    const int fd = open(v.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        tell(v, {refusal::open_failed, errno, c.node});
        return;
    }
    v.opened = true;
    termios saved{};
    if (tell(v, {claim_descriptor(fd, c), 0, c.node})) {
        close(fd);
        return;
    }
    if (c.dry_run) {
        close(fd);
        return;
    }
    if (held_exclusively(fd)) {
        tell(v, {refusal::exclusive, 0, c.node});
    } else if (tcgetattr(fd, &saved) == 0) {
        if (!carrier_up(fd, 0)) {
            tell(v, {refusal::no_carrier, 0, c.node});
        } else {
            const termios working = working_settings_of(saved);
            termios taken{};
            tcsetattr(fd, TCSANOW, &working);
            const bool read_back = tcgetattr(fd, &taken) == 0;
            tcsetattr(fd, TCSANOW, &saved);
            if (read_back && !holds_working_line(taken))
                tell(v, {refusal::no_1200_baud, 0, c.node});
        }
    }
    close(fd);
}

// zelmu's own first check, on the path as text.
bool outside_dev(verdict &v)
{
    if (is_device_path(v.port.c_str()))
        return false;
    refuse(v, "outside_dev",
           "not under /dev/: zelmu takes only a path that begins with /dev/; give the port's node or its "
           "/dev/serial/by-id name");
    return true;
}

// The device node that path names, where it names one.
std::string node_of(const std::string &path, const port_refusal &r)
{
    char node[PATH_MAX];
    return r.cause != refusal::missing && realpath(path.c_str(), node) != nullptr ? node : "";
}

} // namespace

verdict diagnose(const std::string &port, bool open_it)
{
    verdict v;
    v.port = port;
    if (outside_dev(v))
        return v;
    const port_check c = check_before_open(port.c_str());
    v.node = node_of(port, {c.cause, c.error, c.node});
    // The holders of a port; a stand-in such as /dev/null has many
    // openers and no meaning for them.
    if ((c.cause == refusal::none && !c.dry_run) || c.cause == refusal::locked)
        v.holders = holders_of(port, c.node);
    if (tell(v, {c.cause, c.error, c.node}))
        return v;

    if (open_it) {
        check_open(v, c);
    } else if (access(port.c_str(), R_OK | W_OK) != 0) {
        refuse(v, "permission", permission_fix(c.node));
    } else if (const std::vector<holder> flocks = flock_holders(c.node); !c.dry_run && !flocks.empty()) {
        refuse(v, "flock", flock_text(flocks));
    }
    if (!v.cause.empty())
        return v;
    if (c.dry_run) {
        // /dev/null and /dev/full have no line and no settings: zelmu
        // takes them for a run without a programmer and sets nothing.
        const bool full = minor(c.node.st_rdev) == 7;
        v.text = std::string("zelmu would open it: a stand-in with no line and no settings") +
                 (open_it ? ", opened and closed with nothing written" : "") +
                 (full ? "; every write there fails, as on a port that fails (zelmu's write error)"
                       : "; zelmu's frames vanish there, for a run without a programmer");
        return v;
    }
    v.text = open_it ? "zelmu would open it: opened, took 1200 baud raw and put the settings back, "
                       "nothing written"
                     : "zelmu would open it, as far as can be told without opening it (--open checks "
                       "the exclusive open, carrier and 1200 baud)";
    // A program that has the port open may hold it exclusively, which
    // only an open shows.
    std::string opens;
    for (const holder &h : v.holders)
        if (h.how == "open")
            opens += (opens.empty() ? "" : ", ") + who(h);
    if (!open_it && !opens.empty())
        v.text += "; open in " + opens + ", which may hold it exclusively";
    return v;
}

verdict told(const std::string &port, const port_refusal &why)
{
    verdict v;
    v.port = port;
    if (outside_dev(v))
        return v;
    v.node = node_of(port, why);
    if (why.cause == refusal::exclusive || (why.cause == refusal::open_failed && why.error == EBUSY))
        v.holders = holders_of(port, why.node);
    tell(v, why);
    return v;
}
