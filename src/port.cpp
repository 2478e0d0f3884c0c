// SPDX-License-Identifier: MIT
#include "port.h"

#include "descriptor_check.h"
#include "line_watch.h"
#include "port_check.h"
#include "working_line.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int port_flags = O_RDWR | O_NOCTTY | O_DSYNC;

} // namespace

serial_port::serial_port(int fd) : fd_(fd)
{
    tick_.start();
    queue_.opened(fd, adapter{}, tick_);
}

// Closes the descriptor, first letting other programs open the port again.
void serial_port::close_descriptor()
{
    if (marked_)
        ioctl(fd_, TIOCNXCL);
    marked_ = false;
    held_.marked(-1);
    ::close(fd_);
    fd_ = -1;
}

// Closes the port under the tick, which cuts short what the close would
// still wait for below the queue.
void serial_port::close_ticking()
{
    const ticking tick(tick_);
    close_descriptor();
}

// A port without hardware below it has nothing to wait for at its close,
// and its close goes without the tick.
void serial_port::close_for_reopen()
{
    if (queue_.port_adapter().hardware())
        close_ticking();
    else
        close_descriptor();
}

// Gives back what the open took: the lock, the registry's entry, the tick.
void serial_port::give_back()
{
    lock_.release();
    held_.leave();
    tick_.stop();
}

port_refusal serial_port::refuse(const port_refusal &why)
{
    if (fd_ >= 0)
        close_ticking();
    give_back();
    return why;
}

// Opens the port into fd_, or refuses it. The path is judged before the
// open, the lock taken, and the descriptor checked after it.
port_refusal serial_port::open_device(const char *path)
{
    const port_check before = check_before_lock(path);
    port_refusal why{before.cause, before.error, before.node};
    if (why.cause != refusal::none)
        return refuse(why);
    if (!before.dry_run) {
        // The lock is the port's from here: a signal while it is taken
        // gives back what stands of it.
        held_.locked(&lock_);
        if (!lock_.take(path))
            return refuse({refusal::locked, 0, before.node});
    }

    fd_ = ::open(path, port_flags | O_NONBLOCK);
    if (fd_ < 0)
        return refuse({refusal::open_failed, errno, before.node});
    why.cause = claim_descriptor(fd_, before);
    if (why.cause != refusal::none)
        return refuse(why);
    if (!before.dry_run) {
        if (held_exclusively(fd_))
            return refuse({refusal::exclusive, 0, before.node});
        marked_ = ioctl(fd_, TIOCEXCL) == 0;
        held_.marked(marked_ ? fd_ : -1);
        if (!carrier_up(fd_, stall_seconds))
            return refuse({refusal::no_carrier, 0, before.node});
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    queue_.opened(fd_, learn_adapter(before.node.st_rdev), tick_);
    return {};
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
    line_watch watch(fd_, queue_.written(), tick_);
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
port_refusal serial_port::apply_working_settings()
{
    if (!apply(working_)) {
        tcflush(fd_, TCOFLUSH);
        return refuse({refusal::stalled});
    }
    termios now_set{};
    if (tcgetattr(fd_, &now_set) != 0)
        return {}; // no terminal: the stand-ins keep what they have
    if (!holds_working_line(now_set))
        return refuse({refusal::no_1200_baud});
    // The frame begins on an empty chip: the one before has left.
    const int bits = (now_set.c_cflag & CSTOPB) != 0 ? 11 : 10;
    queue_.begin(bits, (working_.c_cflag & CRTSCTS) != 0);
    return {};
}

port_refusal serial_port::open(const char *path)
{
    path_ = path;
    if (!tick_.start())
        return {refusal::no_tick};
    if (!held_.enter())
        return refuse({refusal::no_room});
    if (const port_refusal why = open_device(path); why.cause != refusal::none)
        return why;

    // One copy of the settings to put back, one to work on. TCSAFLUSH lets
    // queued output go out first and drops stale input.
    tcgetattr(fd_, &saved_);
    working_ = working_settings_of(saved_);
    return apply_working_settings();
}

port_refusal serial_port::reopen()
{
    if (const port_refusal why = open_device(path_); why.cause != refusal::none)
        return why;
    return apply_working_settings();
}

bool serial_port::restore()
{
    // The last frame leaves at 1200 baud before the old settings return;
    // once it has, the flush of TCSAFLUSH has nothing left to wait for.
    return drain() && apply(saved_);
}

void serial_port::close()
{
    close_for_reopen();
    give_back();
}

void serial_port::abandon()
{
    tcflush(fd_, TCOFLUSH);
    close_ticking();
    give_back();
}

// Where the tail is bounded the frame goes to the driver one packet at a
// time, the next once at most one is still queued: every transfer is then
// one packet, each step of the queue's count small, and the chip is never
// left without the next packet while the frame is written.
int serial_port::write(const unsigned char *data, int n)
{
    const adapter &a = queue_.port_adapter();
    line_watch watch(fd_, queue_.written(), tick_);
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
