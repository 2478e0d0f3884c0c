// SPDX-License-Identifier: MIT
// The serial port: raw 1200 baud while zelmu runs, the old settings after.
//
// Principles of operation
//
// A serial_port owns the port's descriptor, its path, the working settings
// and the saved ones, and its way out (port_queue.h: the adapter behind it and
// the chip's tail). open() saves the settings the port had and applies the
// working ones; reopen() is the second half of the settle between two
// frames; restore() puts the saved settings back. The port is opened
// without waiting (O_NONBLOCK), so that an open never blocks on carrier
// detect; O_NONBLOCK is cleared once the descriptor's checks and its
// carrier wait are done (descriptor_check.h), and every call after that
// blocks. O_DSYNC is asked for, but a tty ignores it: a write returns once
// the line discipline has taken the bytes, not once they have left.
// O_NOCTTY keeps the port from becoming zelmu's controlling terminal when
// zelmu runs as a session leader without one (cron, systemd, ssh without a
// tty): an unplug would otherwise kill it with SIGHUP, without a word.
//
// What else may share the port is kept out three ways: a UUCP lock file
// (uucp_lock.h), taken after the path is judged and before the open; flock
// (picocom, tio); and TIOCEXCL, which refuses any further open of the tty
// while zelmu holds it; root's open passes another program's mark, so a
// port found marked already is refused. A refusal closes the descriptor
// without a flush: what is queued on the port belongs to whoever shares it
// (a flock holder's output, another program's), and a flush on a tty
// empties the port's one queue, not this descriptor's share of it.
//
// What the open takes, the close gives back: the tick (line_watch.h), the
// port's own UUCP lock and the exclusive mark. The lock and the mark are
// entered in the ending signals' registry (ending_signals.h) while they are
// held, so that a signal that ends the run gives them back too. The
// settle's close keeps the lock and the tick for the reopen that follows
// it; a refused open or reopen gives back everything. The port never
// prints and never ends the process: each call says whether it succeeded,
// and an open why it was refused (refusal.h), so that zelmu (run_port.h)
// and other programs can drive a port alike.
#pragma once

#include "ending_signals.h"
#include "line_watch.h"
#include "port_queue.h"
#include "refusal.h"
#include "uucp_lock.h"

#include <termios.h>

class serial_port {
  public:
    serial_port() = default;
    // A port on a descriptor already open and set, such as a socket or a
    // pipe that stands in for a line: no adapter, no settings to put back,
    // no lock and no mark; it takes the tick where it can.
    explicit serial_port(int fd);
    serial_port(const serial_port &) = delete;
    serial_port &operator=(const serial_port &) = delete;

    // Opens the port at path and applies the working settings; the cause
    // where it is refused, with nothing left open or held.
    port_refusal open(const char *path);
    // Opens the port again at its path, after close_for_reopen(), and
    // applies the working settings again, which are not read back first:
    // some drivers reset a port at its last close. The cause where the new
    // open is refused, with nothing left open or held.
    port_refusal reopen();
    // Waits for the frame to leave and puts the saved settings back; false
    // when the line stalled or was hung up.
    bool restore();
    // Closes the descriptor once its frame has left (drain() or restore()
    // said so), and keeps the lock and the tick for the reopen. Some
    // drivers wait at the last close of their own for a chip they cannot
    // ask (pl2303's drain_delay: 2 s at 1200 baud, in a sleep that a signal
    // ends); zelmu has waited for the chip already, by the tail's bound, so
    // that wait ends at the next tick.
    void close_for_reopen();
    // Closes the port once its frame has left, as close_for_reopen() does,
    // and gives back what its open took.
    void close();
    // Throws away what cannot leave, closes the port, so that the close
    // does not wait for it another closing_wait, and gives back what its
    // open took.
    void abandon();

    // Writes n bytes, resuming short and interrupted writes, and returns
    // how many the driver took: n, or fewer when the write failed or the
    // line stalled.
    int write(const unsigned char *data, int n);
    // Waits for what was written to leave (port_queue.h).
    bool drain() { return queue_.drain(); }

    int fd() const { return fd_; }
    const port_queue &queue() const { return queue_; }

  private:
    port_refusal open_device(const char *path);
    bool apply(const termios &t);
    port_refusal apply_working_settings();
    port_refusal refuse(const port_refusal &why);
    void close_descriptor();
    void close_ticking();
    void give_back();

    int fd_ = -1;
    bool marked_ = false;        // zelmu's exclusive mark stands on fd_
    tick_timer tick_;            // made at the open, deleted at the close
    uucp_port_lock lock_;        // the UUCP lock: from the open to the close
    held_by_port held_;          // the same, for the ending signals' handler
    const char *path_ = nullptr; // as open() was given it: every reopen opens it
    termios working_{};          // raw 1200 baud, made once from the port's own
    termios saved_{};            // what the port had before the run, put back at its end
    port_queue queue_;
};
