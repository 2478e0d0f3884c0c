// SPDX-License-Identifier: MIT
// The serial port: raw 1200 baud while zelmu runs, the old settings after.
//
// This module owns the port descriptor. open_port() saves the settings the
// port had and applies the working ones; delay() is the settle between two
// frames; close_port() puts the saved settings back. The port is opened
// blocking, and O_DSYNC makes each write complete only once the driver has
// taken the bytes.
//
// Taken is not sent. At 1200 baud a character takes 8.3 ms, so a 4 KB frame
// stays in the driver's transmit queue for over half a minute after write()
// has returned. The last close of a serial port waits for that queue for at
// most the port's closing_wait and then throws the rest away, and
// TCSAFLUSH waits for it without any limit. So before each close and before
// the restore, zelmu waits for the frame to leave itself, watching the
// queue (TIOCOUTQ) shrink. A line on which nothing leaves (CTS held low on
// a flow-controlled port, a cable that is not there) would block a write or
// a drain for ever; a timer tick interrupts those calls so that zelmu can
// look at the line, and a line that has not moved for 10 s ends the run
// with the write error.

#include "main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int port_flags = O_RDWR | O_DSYNC;
constexpr speed_t line_speed = B1200;
constexpr int line_baud = 1200; // line_speed as a number
constexpr time_t settle_seconds = 1;
// A character: start bit, 8 data bits, stop bit.
constexpr double char_seconds = 10.0 / line_baud;
// 1200 character times: no working line is quiet that long while it has
// bytes to send.
constexpr double stall_seconds = 10;
// How often a blocked call is interrupted to look at the line.
constexpr suseconds_t tick_us = 100000;

termios tios;        // the working settings, computed once
termios tios_backup; // what the port had before the run

// The line watch: bytes the driver took on this descriptor, and what is
// known of how many of them have left.
long taken;
long gone;
double moved_at; // when gone last grew, or the watch began

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The tick only has to interrupt: a blocked write returns what it took, a
// blocked open, drain or close returns EINTR.
void on_tick(int) {}

void tick(bool on)
{
    if (on) {
        struct sigaction sa {};
        sa.sa_handler = on_tick; // no SA_RESTART: a blocked call must return
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
        // A blocked signal would interrupt nothing, and the mask is inherited.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    }
    const timeval period{0, on ? tick_us : 0};
    const itimerval timer{period, period};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// Bytes still in the driver's queue; 0 for a device that has none (a
// non-terminal such as /dev/null, where TIOCOUTQ gives ENOTTY). -1 when the
// port was hung up: what was queued is lost.
long queued()
{
    int n = 0;
    if (ioctl(devicehandle, TIOCOUTQ, &n) == 0)
        return n;
    return errno == ENOTTY ? 0 : -1;
}

void watch_begin()
{
    moved_at = now();
}

// Whether the line still moves: bytes have left within the last
// stall_seconds. Bytes leave when the queue shrinks, and also when a full
// queue takes more, which is why both count.
bool line_moves()
{
    const long q = queued();
    if (q < 0)
        return false;
    if (taken - q > gone) {
        gone = taken - q;
        moved_at = now();
    }
    return now() - moved_at < stall_seconds;
}

bool is_dry_run_device(dev_t rdev)
{
    // /dev/null takes everything, /dev/full refuses everything: both are
    // kept as stand-ins for a port.
    return rdev == makedev(1, 3) || rdev == makedev(1, 7);
}

// Whether the device number is a terminal's, as far as the system tells
// before anything is opened: the kernel files every tty in the tty class,
// except the pseudo-terminal slaves of devpts, which have majors 136 to
// 143. Where /sys is not mounted, the check on the descriptor stands alone.
bool is_terminal_number(dev_t rdev)
{
    constexpr unsigned pty_slave_first = 136, pty_slave_last = 143;
    if (major(rdev) >= pty_slave_first && major(rdev) <= pty_slave_last)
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

[[noreturn]] void open_failed()
{
    tick(false);
    puts("\n Error on opening serial device!");
    exit(1);
}

// Opens the port into devicehandle or ends the run. Only a terminal is a
// port: a file, a disk, a watchdog or /dev/mem under /dev would take the
// frames, some with harm done by the open alone, so the device number is
// checked before the open and the descriptor after it. The lock keeps a
// terminal program or a second zelmu from putting its bytes between the
// frames.
void open_device(const char *path)
{
    struct stat before {};
    if (stat(path, &before) != 0 || !S_ISCHR(before.st_mode))
        open_failed();
    const bool dry_run = is_dry_run_device(before.st_rdev);
    if (!dry_run && !is_terminal_number(before.st_rdev))
        open_failed();

    // Without CLOCAL a blocking open waits for carrier detect; a cable that
    // does not drive it would keep zelmu there for ever.
    const double started = now();
    tick(true);
    do
        devicehandle = open(path, port_flags);
    while (devicehandle < 0 && errno == EINTR && now() - started < stall_seconds);
    tick(false);

    struct stat st {};
    if (devicehandle < 0 || fstat(devicehandle, &st) != 0 || !S_ISCHR(st.st_mode) ||
        st.st_rdev != before.st_rdev)
        open_failed();
    if (!dry_run &&
        (!isatty(devicehandle) || (flock(devicehandle, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)))
        open_failed();
    taken = gone = 0;
}

// Waits until the frame has left: the driver's queue, then what the UART's
// FIFO or a USB adapter's own buffer still holds, which tcdrain() waits
// for. Returns false when the line stalled or was hung up.
bool drain()
{
    watch_begin();
    tick(true);
    bool ok = true;
    for (long q; ok && (q = queued()) != 0;) {
        if (q < 0 || !line_moves())
            ok = false;
        else
            usleep(tick_us);
    }
    // The queue is empty; what lies below it cannot be seen, but it holds
    // no more than the frame, at a character time a byte.
    const double limit = now() + stall_seconds + static_cast<double>(taken) * char_seconds;
    while (ok && tcdrain(devicehandle) != 0 && errno != ENOTTY)
        ok = errno == EINTR && now() < limit;
    tick(false);
    return ok;
}

} // namespace

int write_port(const unsigned char *data, int n)
{
    watch_begin();
    tick(true);
    int sent = 0;
    while (sent < n) {
        const ssize_t r = write(devicehandle, data + sent, static_cast<std::size_t>(n - sent));
        if (r > 0) {
            sent += static_cast<int>(r);
            taken += r;
        } else if (r == 0 || errno != EINTR || !line_moves()) {
            break;
        }
    }
    tick(false);
    return sent;
}

void write_failed()
{
    // Throw away what cannot leave, so that the close does not wait for it
    // another closing_wait; the tick cuts short what the close would still
    // wait for below the queue.
    tcflush(devicehandle, TCOFLUSH);
    tick(true);
    close(devicehandle);
    tick(false);
    puts("\n Error on writing to serial device!");
    exit(1);
}

void open_port(const char *path)
{
    open_device(path);

    // Read the settings twice: one copy to work on, one to put back.
    tcgetattr(devicehandle, &tios);
    tcgetattr(devicehandle, &tios_backup);

    // Raw 8N1 at 1200 baud. cfmakeraw leaves stop bits, modem control,
    // flow control and hang-up on close as the port had them.
    cfmakeraw(&tios);
    cfsetospeed(&tios, line_speed);
    cfsetispeed(&tios, line_speed);

    // TCSAFLUSH lets queued output go out first and drops stale input.
    tcsetattr(devicehandle, TCSAFLUSH, &tios);
}

void close_port()
{
    // The last frame leaves at 1200 baud before the old settings return;
    // once it has, the flush of TCSAFLUSH has nothing left to wait for.
    if (!drain())
        write_failed();
    tcsetattr(devicehandle, TCSAFLUSH, &tios_backup);
    close(devicehandle);
}

void delay()
{
    // The frame leaves before the close, which would otherwise throw away
    // whatever of it was still queued after closing_wait. With HUPCL set
    // the modem lines drop at the close.
    if (!drain())
        write_failed();
    close(devicehandle);

    // Reopen and apply the working settings again, since some drivers
    // reset a port at its last close. They are not read back first.
    open_device(device);
    tcsetattr(devicehandle, TCSAFLUSH, &tios);

    // Give the programmer a second to erase or burn. select() rewrites its
    // timeout, so it is set afresh for every settle.
    timeval timeout{settle_seconds, 0};
    select(1, nullptr, nullptr, nullptr, &timeout);
}
