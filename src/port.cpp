// SPDX-License-Identifier: MIT
#include "port.h"

#include "adapter.h"
#include "line_watch.h"
#include "port_check.h"
#include "tail.h"
#include "uucp_lock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int devicehandle = -1;

namespace {

constexpr int port_flags = O_RDWR | O_NOCTTY | O_DSYNC;
constexpr speed_t line_speed = B1200;
constexpr double settle_seconds = 1;

const char *port_path;           // as open_port() was given it: every settle reopens it
termios working_settings;        // raw 1200 baud, made once from the port's own
termios saved_settings;          // what the port had before the run, put back at its end
adapter behind;                  // what sysfs tells of the port's driver
long taken;                      // bytes the driver took on this descriptor
chip_tail tail;                  // when the chip's tail will have left
bool cts_reported;               // CTS was seen high since the open
volatile sig_atomic_t exclusive; // TIOCEXCL is set on devicehandle by zelmu

// Lets other programs open the port again: TIOCEXCL outlives the close
// while another descriptor stays open on the tty. Async-signal-safe.
void drop_exclusive()
{
    if (exclusive)
        ioctl(devicehandle, TIOCNXCL);
    exclusive = false;
}

// Closes the port, first letting other programs open it again.
void close_device()
{
    drop_exclusive();
    close(devicehandle);
    devicehandle = -1;
}

// Closes the port under the tick, which cuts short what the close would
// still wait for below the queue.
void close_ticking()
{
    const ticking tick;
    close_device();
}

// A signal that ends the run (Ctrl-C, kill, a hang-up of zelmu's own
// terminal, Ctrl-\) first gives the port back: on a pty, and on a serial
// port that another program keeps open, the tty outlives zelmu and its
// exclusive mark with it, which would refuse every later open but root's;
// and the lock file would outlive it too. Then zelmu dies by the same
// signal, so that its caller sees 128 + N as before. The settings stay as
// the run left them, as at every fatal end.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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

// Only where the caller did not ignore the signal (nohup, a shell's
// background job): an ignored one stays ignored.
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

// A refusal closes the descriptor and nothing else: what is queued on the
// port belongs to whoever shares it (a flock holder's output, another
// program's), and a flush on a tty empties the port's one queue, not this
// descriptor's share of it.
[[noreturn]] void open_failed()
{
    if (devicehandle >= 0)
        close_ticking();
    puts("\n Error on opening serial device!");
    exit(1);
}

// The open's TCSAFLUSH found the line stalled behind bytes queued before
// zelmu came: an earlier program's, left on a line where nothing leaves
// (CTS held low). They can never reach anyone, and the close would wait
// closing_wait for them, so they are thrown away before the opening error.
// No program holds the port then: the locks were all taken.
[[noreturn]] void open_stalled()
{
    tcflush(devicehandle, TCOFLUSH);
    open_failed();
}

// Without CLOCAL a port is not meant to be used before carrier detect
// rises. The open itself does not wait (O_NONBLOCK): a blocking open that
// is interrupted shuts the port down again and drops DTR and RTS, which
// resets a programmer powered from them. So zelmu looks at the line every
// tick for up to 10 s. A device without modem lines (a pty) has no carrier
// to wait for.
bool carrier_up()
{
    termios t{};
    if (tcgetattr(devicehandle, &t) != 0 || (t.c_cflag & CLOCAL) != 0)
        return true;
    const double end = now() + stall_seconds;
    int lines = 0;
    while (ioctl(devicehandle, TIOCMGET, &lines) == 0 && (lines & TIOCM_CD) == 0) {
        if (now() >= end)
            return false;
        tick_sleep();
    }
    return true;
}

// Opens the port into devicehandle or ends the run. The device number is
// checked before the open and the descriptor after it.
void open_device(const char *path)
{
    const port_check before = check_before_open(path, lock_port);
    if (before.cause != refusal::none)
        open_failed();
    const bool dry_run = before.dry_run;

    devicehandle = open(path, port_flags | O_NONBLOCK);
    struct stat st {};
    if (devicehandle < 0 || fstat(devicehandle, &st) != 0 || !S_ISCHR(st.st_mode) ||
        st.st_rdev != before.node.st_rdev)
        open_failed();
    if (!dry_run) {
        if (!isatty(devicehandle) || (flock(devicehandle, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK))
            open_failed();
        exclusive = ioctl(devicehandle, TIOCEXCL) == 0;
        if (!carrier_up())
            open_failed();
    }
    fcntl(devicehandle, F_SETFL, fcntl(devicehandle, F_GETFL) & ~O_NONBLOCK);
    behind = learn_adapter(st.st_rdev);
    taken = 0;
}

// Whether a drain or a TCSAFLUSH can block: bytes wait in the driver's
// queue, or there is hardware below the tty whose FIFO or buffer the drain
// waits for. Only then is the tick armed for it.
bool may_wait()
{
    return behind.hardware || queued(devicehandle) != 0;
}

// Applies settings with TCSAFLUSH, which first waits for whatever is
// queued to leave: at the open that may be what an earlier program left on
// a line that does not move. False when the line stalled.
bool apply(const termios &t)
{
    if (!may_wait()) {
        while (tcsetattr(devicehandle, TCSAFLUSH, &t) != 0 && errno == EINTR) {
        }
        return true;
    }
    line_watch watch(devicehandle, taken);
    int r;
    while ((r = tcsetattr(devicehandle, TCSAFLUSH, &t)) != 0 && errno == EINTR && watch.moves()) {
    }
    return !(r != 0 && errno == EINTR);
}

// Applies the working settings and reads them back: a port that cannot do
// 1200 baud may round the speed to one it can (the CP2105's second port
// takes nothing below 2400) without an error.
void apply_working_settings()
{
    if (!apply(working_settings))
        open_stalled();
    termios now_set{};
    if (tcgetattr(devicehandle, &now_set) != 0)
        return; // no terminal: the stand-ins keep what they have
    if (cfgetospeed(&now_set) != line_speed || cfgetispeed(&now_set) != line_speed ||
        (now_set.c_cflag & CSIZE) != CS8 || (now_set.c_cflag & PARENB) != 0)
        open_failed();
    // The frame begins on an empty chip: the one before has left.
    const int bits = (now_set.c_cflag & CSTOPB) != 0 ? 11 : 10;
    tail.begin(now(), bits, behind.queue_unit);
    cts_reported = false;
}

// Looks at the line for the tail's bound: the queue, and CTS where the
// port keeps hardware flow control, with which the far end holds the chip.
// pl2303 and cdc-acm learn the lines only from the chip's status reports,
// and show CTS low until the first: a CTS not yet seen high tells nothing.
// False when the port was hung up.
bool look()
{
    const double before = now();
    const long q = queued(devicehandle);
    if (q < 0)
        return false;
    int lines = 0;
    bool cts_low = false;
    if ((working_settings.c_cflag & CRTSCTS) != 0 && ioctl(devicehandle, TIOCMGET, &lines) == 0) {
        cts_reported = cts_reported || (lines & TIOCM_CTS) != 0;
        cts_low = cts_reported && (lines & TIOCM_CTS) == 0;
    }
    tail.look(before, now(), taken, q, cts_low);
    return true;
}

// Waits until the frame has left the driver's queue and the chip below it.
// False when the line stalled or was hung up.
bool drain_queue()
{
    line_watch watch(devicehandle, taken);
    for (long q; (q = queued(devicehandle)) != 0;) {
        if (q < 0 || !watch.moves())
            return false;
        if (!behind.bounded) {
            tick_sleep();
            continue;
        }
        // Each fall of the queue is a time at which the chip took bytes.
        look_sleep();
        if (!look())
            return false;
    }
    // The queue is empty; what lies below it cannot be seen, but it holds
    // no more than the frame, at a character time a byte. tcdrain() waits
    // for the UART's FIFO, or a USB chip's buffer where the driver can tell.
    const double limit = now() + stall_seconds + static_cast<double>(taken) * char_seconds;
    bool ok = true;
    while (ok && tcdrain(devicehandle) != 0 && errno != ENOTTY)
        ok = errno == EINTR && now() < limit;
    return ok;
}

// A driver zelmu does not know may count its queue short (bytes it has
// taken on in a buffer of its own), which would make the bound early: it
// gets at least the wait zelmu always gave it, a kilobyte's time.
constexpr long unknown_driver_wait = 1024;

// Waits until the bound on the chip's tail has passed, with the time CTS
// is held low added to it. False when CTS stays low for the stall's limit.
bool wait_for_tail(double emptied_at)
{
    const double floor =
        behind.unknown ? emptied_at + static_cast<double>(std::min(taken, unknown_driver_wait)) * char_seconds
                       : 0;
    const bool flow = (working_settings.c_cflag & CRTSCTS) != 0;
    for (;;) {
        if (!look() || tail.held_for() >= stall_seconds)
            return false;
        const double left = std::max(tail.left_by(taken), floor) - now();
        if (left <= 0)
            return true;
        if (flow)
            look_sleep();
        else
            wait_for(left);
    }
}

// The frame has left once the queue is empty and, where the driver cannot
// ask its chip, once the bound on the chip's tail has passed.
bool drain()
{
    if (!may_wait())
        return true;
    if (!drain_queue())
        return false;
    return !behind.bounded || wait_for_tail(now());
}

} // namespace

// Where the tail is bounded the frame goes to the driver one packet at a
// time, the next once at most one is still queued: every transfer is then
// one packet, each step of the queue's count small, and the chip is never
// left without the next packet while the frame is written.
int write_port(const unsigned char *data, int n)
{
    line_watch watch(devicehandle, taken);
    int sent = 0;
    while (sent < n) {
        if (behind.bounded && tail.busy_pieces(queued(devicehandle), behind.piece) > 1) {
            look_sleep();
            if (!look() || !watch.moves())
                break;
            continue;
        }
        const long piece = behind.bounded ? std::min<long>(behind.piece, n - sent) : n - sent;
        const ssize_t r = write(devicehandle, data + sent, static_cast<std::size_t>(piece));
        if (r > 0) {
            sent += static_cast<int>(r);
            taken += r;
            tail.wrote(r);
            if (behind.bounded && !look())
                break;
        } else if (r == 0 || errno != EINTR || !watch.moves()) {
            break;
        }
    }
    return sent;
}

void write_failed()
{
    // Throw away what cannot leave, so that the close does not wait for it
    // another closing_wait.
    tcflush(devicehandle, TCOFLUSH);
    close_ticking();
    puts("\n Error on writing to serial device!");
    exit(1);
}

void open_port(const char *path)
{
    port_path = path;
    if (!tick_ready())
        open_failed();
    catch_ending_signals();
    open_device(path);

    // Read the settings twice: one copy to work on, one to put back.
    tcgetattr(devicehandle, &working_settings);
    tcgetattr(devicehandle, &saved_settings);

    // Raw 8N1 at 1200 baud. cfmakeraw leaves stop bits, modem control,
    // flow control and hang-up on close as the port had them.
    cfmakeraw(&working_settings);
    cfsetospeed(&working_settings, line_speed);
    cfsetispeed(&working_settings, line_speed);

    // TCSAFLUSH lets queued output go out first and drops stale input.
    apply_working_settings();
}

void close_port()
{
    // The last frame leaves at 1200 baud before the old settings return;
    // once it has, the flush of TCSAFLUSH has nothing left to wait for.
    if (!drain() || !apply(saved_settings))
        write_failed();
    close_device();
    unlock();
}

void settle()
{
    // The frame leaves before the close, which would otherwise throw away
    // whatever of it was still queued after closing_wait. With HUPCL set
    // the modem lines drop at the close.
    if (!drain())
        write_failed();
    close_device();

    // Reopen and apply the working settings again, since some drivers
    // reset a port at its last close. They are not read back first.
    open_device(port_path);
    apply_working_settings();

    // Give the programmer a second to erase or burn, counted from the end
    // of the frame's tail, and whole even when a signal comes in between.
    wait_for(settle_seconds);
}
