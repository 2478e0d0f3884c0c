// SPDX-License-Identifier: MIT
#include "port.h"

#include "descriptor_check.h"
#include "give_back.h"
#include "line_watch.h"
#include "port_check.h"
#include "uucp_lock.h"
#include "working_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int port_flags = O_RDWR | O_NOCTTY | O_DSYNC;
constexpr double settle_seconds = 1;

[[noreturn]] void open_failed()
{
    puts("\n Error on opening serial device!");
    exit(1);
}

} // namespace

serial_port::serial_port(int fd) : fd_(fd)
{
    queue_.opened(fd, adapter{});
}

void serial_port::close()
{
    drop_exclusive();
    ::close(fd_);
    fd_ = -1;
}

// Closes the port under the tick, which cuts short what the close would
// still wait for below the queue.
void serial_port::close_ticking()
{
    const ticking tick;
    close();
}

// A port without hardware below it has nothing to wait for at its close,
// and its close goes without the tick.
void serial_port::close_drained()
{
    if (queue_.port_adapter().hardware())
        close_ticking();
    else
        close();
}

bool serial_port::refuse()
{
    if (fd_ >= 0)
        close_ticking();
    return false;
}

// Opens the port into fd_, or refuses it. The path is judged before the
// open, the lock taken, and the descriptor checked after it.
bool serial_port::open_device(const char *path)
{
    const port_check before = check_before_lock(path);
    if (before.cause != refusal::none || (!before.dry_run && !lock_port(path)))
        return refuse();

    fd_ = ::open(path, port_flags | O_NONBLOCK);
    if (claim_descriptor(fd_, before) != descriptor_refusal::none)
        return refuse();
    if (!before.dry_run) {
        if (!mark_exclusive(fd_) || !carrier_up(fd_, stall_seconds))
            return refuse();
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    queue_.opened(fd_, learn_adapter(before.node.st_rdev));
    return true;
}

// Applies settings with TCSAFLUSH, which first waits for whatever is
// queued to leave: at the open that may be what an earlier program left on
// a line that does not move. False when the line stalled.
bool serial_port::apply(const termios &t)
{
    if (!queue_.may_wait()) {
        while (tcsetattr(fd_, TCSAFLUSH, &t) != 0 && errno == EINTR) {
        }
        return true;
    }
    line_watch watch(fd_, queue_.written());
    int r;
    while ((r = tcsetattr(fd_, TCSAFLUSH, &t)) != 0 && errno == EINTR && watch.moves()) {
    }
    return !(r != 0 && errno == EINTR);
}

// Applies the working settings and reads them back (descriptor_check.h).
// A TCSAFLUSH that found the line stalled behind bytes queued before zelmu
// came (an earlier program's, left on a line where nothing leaves: CTS
// held low) throws them away before the refusal: they can never reach
// anyone, and the close would wait closing_wait for them. No program holds
// the port then: the locks were all taken.
bool serial_port::apply_working_settings()
{
    if (!apply(working_)) {
        tcflush(fd_, TCOFLUSH);
        return refuse();
    }
    termios now_set{};
    if (tcgetattr(fd_, &now_set) != 0)
        return true; // no terminal: the stand-ins keep what they have
    if (!holds_working_line(now_set))
        return refuse();
    // The frame begins on an empty chip: the one before has left.
    const int bits = (now_set.c_cflag & CSTOPB) != 0 ? 11 : 10;
    queue_.begin(bits, (working_.c_cflag & CRTSCTS) != 0);
    return true;
}

bool serial_port::open(const char *path)
{
    path_ = path;
    if (!tick_ready())
        return false;
    catch_ending_signals();
    if (!open_device(path))
        return false;

    // One copy of the settings to put back, one to work on. TCSAFLUSH lets
    // queued output go out first and drops stale input.
    tcgetattr(fd_, &saved_);
    working_ = working_settings_of(saved_);
    return apply_working_settings();
}

bool serial_port::reopen()
{
    if (!open_device(path_))
        return false;
    return apply_working_settings();
}

bool serial_port::restore()
{
    // The last frame leaves at 1200 baud before the old settings return;
    // once it has, the flush of TCSAFLUSH has nothing left to wait for.
    return drain() && apply(saved_);
}

void serial_port::abandon()
{
    tcflush(fd_, TCOFLUSH);
    close_ticking();
}

// Where the tail is bounded the frame goes to the driver one packet at a
// time, the next once at most one is still queued: every transfer is then
// one packet, each step of the queue's count small, and the chip is never
// left without the next packet while the frame is written.
int serial_port::write(const unsigned char *data, int n)
{
    const adapter &a = queue_.port_adapter();
    line_watch watch(fd_, queue_.written());
    int sent = 0;
    while (sent < n) {
        if (a.bounds_tail() && queue_.busy_pieces() > 1) {
            look_sleep();
            if (!queue_.look() || !watch.moves())
                break;
            continue;
        }
        const long piece = a.bounds_tail() ? std::min<long>(a.piece, n - sent) : n - sent;
        const ssize_t r = ::write(fd_, data + sent, static_cast<std::size_t>(piece));
        if (r > 0) {
            sent += static_cast<int>(r);
            queue_.wrote(r);
            if (a.bounds_tail() && !queue_.look())
                break;
        } else if (r == 0 || errno != EINTR || !watch.moves()) {
            break;
        }
    }
    return sent;
}

void open_port(serial_port &port, const char *path)
{
    if (!port.open(path))
        open_failed();
}

void close_port(serial_port &port)
{
    if (!port.restore())
        write_failed(port);
    port.close_drained();
    unlock();
}

void settle(serial_port &port)
{
    // The frame leaves before the close, which would otherwise throw away
    // whatever of it was still queued after closing_wait. With HUPCL set
    // the modem lines drop at the close.
    if (!port.drain())
        write_failed(port);
    port.close_drained();
    if (!port.reopen())
        open_failed();

    // Give the programmer a second to erase or burn, counted from the end
    // of the frame's tail, and whole even when a signal comes in between.
    wait_for(settle_seconds);
}

void write_failed(serial_port &port)
{
    port.abandon();
    puts("\n Error on writing to serial device!");
    exit(1);
}
