// SPDX-License-Identifier: MIT
#include "port_queue.h"

#include "line_watch.h"
#include "working_line.h"

#include <algorithm>
#include <cerrno>
#include <sys/ioctl.h>
#include <termios.h>

void port_queue::opened(int fd, const adapter &a, const tick_timer &t)
{
    fd_ = fd;
    tick_ = &t;
    adapter_ = a;
    written_ = 0;
}

void port_queue::begin(int bits, bool flow)
{
    tail_.begin(now(), bits, adapter_.queue_unit);
    flow_ = flow;
    cts_reported_ = false;
}

void port_queue::wrote(long n)
{
    written_ += n;
    tail_.wrote(n);
}

bool port_queue::may_wait() const
{
    return adapter_.hardware() || queued(fd_) != 0;
}

long port_queue::busy_pieces() const
{
    return tail_.busy_pieces(queued(fd_), adapter_.piece);
}

// With hardware flow control the far end holds the chip with CTS. pl2303
// and cdc-acm learn the lines only from the chip's status reports, and
// show CTS low until the first: a CTS not yet seen high tells nothing.
bool port_queue::look()
{
    const double before = now();
    const long q = queued(fd_);
    if (q < 0)
        return false;
    int lines = 0;
    bool cts_low = false;
    if (flow_ && ioctl(fd_, TIOCMGET, &lines) == 0) {
        cts_reported_ = cts_reported_ || (lines & TIOCM_CTS) != 0;
        cts_low = cts_reported_ && (lines & TIOCM_CTS) == 0;
    }
    tail_.look(before, now(), written_, q, cts_low);
    return true;
}

// Waits until the frame has left the driver's queue and the chip below it,
// as far as the driver can tell. False when the line stalled or was hung
// up.
bool port_queue::drain_driver()
{
    line_watch watch(fd_, written_, *tick_);
    for (long q; (q = queued(fd_)) != 0;) {
        if (q < 0 || !watch.moves())
            return false;
        if (!adapter_.bounds_tail()) {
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
    const double limit = now() + stall_seconds + static_cast<double>(written_) * char_seconds;
    bool ok = true;
    while (ok && tcdrain(fd_) != 0 && errno != ENOTTY)
        ok = errno == EINTR && now() < limit;
    return ok;
}

// Waits until the bound on the chip's tail has passed, with the time CTS
// is held low added to it, and at least the driver's least wait after the
// queue emptied. False when CTS stays low for the stall's limit.
bool port_queue::wait_for_tail(double emptied_at)
{
    const double floor =
        emptied_at + static_cast<double>(std::min(written_.load(), adapter_.row->least_wait)) * char_seconds;
    for (;;) {
        if (!look() || tail_.held_for() >= stall_seconds)
            return false;
        const double left = std::max(tail_.left_by(written_), floor) - now();
        if (left <= 0)
            return true;
        if (flow_)
            look_sleep();
        else
            wait_for(left);
    }
}

bool port_queue::drain()
{
    if (!may_wait())
        return true;
    if (!drain_driver())
        return false;
    return !adapter_.bounds_tail() || wait_for_tail(now());
}
