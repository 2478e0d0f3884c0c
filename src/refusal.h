// SPDX-License-Identifier: MIT
// Why an open of the port was refused: one cause for every check that can
// refuse it, with what that check found.
//
// Principles of operation
//
// The checks run in one order and stop at the first that refuses: the
// path before the open (port_check.h), the UUCP lock (uucp_lock.h), the
// open itself, the descriptor after it and the line's carrier
// (descriptor_check.h), the exclusive mark, and the working settings as
// the port took them. Each refusal names its cause here, so that zelmu,
// which tells every cause with one message, and zelmu-port, which tells
// each with its fix, judge a port once and read the one answer. The
// refusal keeps what the refusing look found (the errno of the stat or of
// the open, the node the stat found): what a person is told of a node
// needs it, and a second look could find another node.
#pragma once

#include <sys/stat.h>

enum class refusal {
    none, // nothing refuses the port
    // The path, judged before the open (port_check.h).
    missing,        // stat() fails: no such path, or one that cannot be looked up
    not_a_device,   // not a character device: a file, a folder, a block device
    not_a_port,     // /dev/tty, /dev/console, /dev/ptmx, /dev/ttyprintk, a virtual console
    own_terminal,   // the terminal the caller runs in, under its own name
    not_a_terminal, // a character device whose number is no terminal's: a watchdog, /dev/mem
    locked,         // the UUCP lock file names a live process
    // What zelmu's own run cannot do without.
    no_tick, // the system gives no timer for the tick (line_watch.h)
    no_room, // the ending signals' handler holds as many open ports as it can (ending_signals.h)
    // The open, and the descriptor after it (descriptor_check.h).
    open_failed, // open() fails: error holds its errno (EBUSY for another program's mark)
    changed,     // the descriptor names another node than the one judged before the open
    not_a_tty,   // isatty() says no
    flocked,     // another program holds the port's flock
    exclusive,   // another program's exclusive mark (TIOCEXCL) stands, which root's open passed
    no_carrier,  // the port heeds the modem lines and carrier detect stayed low
    // The working settings.
    stalled,      // they wait for ever behind what an earlier program left on a line that does not move
    no_1200_baud, // read back, they are not 1200 baud, 8 data bits, no parity
};

struct port_refusal {
    refusal cause = refusal::none;
    int error = 0;       // the errno of the stat or the open that refused, where one did
    struct stat node {}; // what the stat before the open found, where it found anything
};
