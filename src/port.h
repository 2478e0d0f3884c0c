// SPDX-License-Identifier: MIT
// The serial port: raw 1200 baud while zelmu runs, the old settings after.
//
// Principles of operation
//
// This module owns the port descriptor. open_port() saves the settings the
// port had and applies the working ones; settle() is the settle between two
// frames; close_port() puts the saved settings back. The port is opened
// without waiting (O_NONBLOCK, cleared at once after the open), so that an
// open never blocks on carrier detect; every call after it blocks. O_DSYNC
// is asked for, but a tty ignores it: a write returns once the line
// discipline has taken the bytes, not once they have left. O_NOCTTY keeps
// the port from becoming zelmu's controlling terminal when zelmu runs as a
// session leader without one (cron, systemd, ssh without a tty): an unplug
// would otherwise kill it with SIGHUP, without a word.
//
// Before each close and before the restore, zelmu waits for the frame to
// leave: the last close of a serial port waits for its queue for at most
// the port's closing_wait and then throws the rest away, and TCSAFLUSH
// waits for it without any limit. The line's watch (line_watch.h) ends a
// wait on a line that does not move; the adapter (adapter.h) says what its
// chip may still hold once the driver is empty.
//
// What else may share the port is kept out three ways: a UUCP lock file
// (uucp_lock.h), flock (picocom, tio) and TIOCEXCL, which refuses any
// further open of the tty while zelmu holds it.
#pragma once

// The descriptor of the open port: open_port() sets it, settle() replaces
// it, close_port() closes it. The tests of the frames set it to a
// descriptor of their own.
extern int devicehandle;

// Opens the port at path and applies the working settings, or ends the run
// with the opening error.
void open_port(const char *path);
// Waits for the last frame to leave, puts the saved settings back and
// closes the port.
void close_port();
// The settle after an erase or a write: the frame leaves, the port is
// closed and reopened with the working settings, and the programmer gets a
// second.
void settle();
// Writes n bytes to the port, resuming short and interrupted writes, and
// returns how many the driver took: n, or fewer when the write failed or
// the line stalled.
int write_port(const unsigned char *data, int n);
// Throws away what is still queued and ends the run with the write error.
[[noreturn]] void write_failed();
