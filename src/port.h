// SPDX-License-Identifier: MIT
// The serial port: raw 1200 baud while zelmu runs, the old settings after.
//
// Principles of operation
//
// A serial_port owns the port's descriptor, its path, the working settings
// and the saved ones, and its way out (drain.h: the adapter behind it and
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
// while zelmu holds it (give_back.h); root's open passes another
// program's mark, so a port found marked already is refused. A refusal closes the descriptor and
// nothing else: what is queued on the port belongs to whoever shares it (a
// flock holder's output, another program's), and a flush on a tty empties
// the port's one queue, not this descriptor's share of it.
//
// The run's routines below print its messages and end it; the object's
// own calls only say whether they succeeded, so that other programs can
// drive a port as zelmu does.
#pragma once

#include "drain.h"

#include <termios.h>

class serial_port {
  public:
    serial_port() = default;
    // A port on a descriptor already open and set, such as a socket or a
    // pipe that stands in for a line: no adapter, no settings to put back.
    explicit serial_port(int fd);
    serial_port(const serial_port &) = delete;
    serial_port &operator=(const serial_port &) = delete;

    // Opens the port at path and applies the working settings; false where
    // it is refused, with nothing left open.
    bool open(const char *path);
    // Opens the closed port again at its path and applies the working
    // settings again, which are not read back first: some drivers reset a
    // port at its last close. False where the new open is refused.
    bool reopen();
    // Waits for the frame to leave and puts the saved settings back; false
    // when the line stalled or was hung up.
    bool restore();
    // Closes the port, first letting other programs open it again.
    void close();
    // Closes the port once its frame has left (drain() or restore() said
    // so). Some drivers wait at the last close of their own for a chip they
    // cannot ask (pl2303's drain_delay: 2 s at 1200 baud, in a sleep that a
    // signal ends); zelmu has waited for the chip already, by the tail's
    // bound, so that wait ends at the next tick.
    void close_drained();
    // Throws away what cannot leave and closes the port, so that the close
    // does not wait for it another closing_wait.
    void abandon();

    // Writes n bytes, resuming short and interrupted writes, and returns
    // how many the driver took: n, or fewer when the write failed or the
    // line stalled.
    int write(const unsigned char *data, int n);
    // Waits for what was written to leave (drain.h).
    bool drain() { return queue_.drain(); }

    int fd() const { return fd_; }
    const port_queue &queue() const { return queue_; }

  private:
    bool open_device(const char *path);
    bool apply(const termios &t);
    bool apply_working_settings();
    bool refuse();
    void close_ticking();

    int fd_ = -1;
    const char *path_ = nullptr; // as open() was given it: every reopen opens it
    termios working_{};          // raw 1200 baud, made once from the port's own
    termios saved_{};            // what the port had before the run, put back at its end
    port_queue queue_;
};

// The run's routines. Each ends the run with its message where the port
// fails it.

// Opens the port at path and applies the working settings, or ends the run
// with the opening error.
void open_port(serial_port &port, const char *path);
// Waits for the last frame to leave, puts the saved settings back and
// closes the port.
void close_port(serial_port &port);
// The settle after an erase or a write: the frame leaves, the port is
// closed and reopened with the working settings, and the programmer gets a
// second.
void settle(serial_port &port);
// Throws away what is still queued and ends the run with the write error.
[[noreturn]] void write_failed(serial_port &port);
