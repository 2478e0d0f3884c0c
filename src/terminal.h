// SPDX-License-Identifier: MIT
// Which devices are ports, by their device numbers.
//
// Principles of operation
//
// The frames are written to whatever the path names, and a file, a disk, a
// watchdog or /dev/mem under /dev would take them, some with harm done by
// the open alone. So only a terminal is a port, and it is told by its
// device number before the device is opened (the descriptor is checked
// again after the open). Some terminals are no port: the caller's own
// terminal, the console and the virtual consoles, where a typo (/dev/tty1
// for /dev/ttyS1) would program the screen.
#pragma once

#include <sys/types.h>

// /dev/null takes everything, /dev/full refuses everything: both are kept
// as stand-ins for a port, for dry runs.
bool is_dry_run_device(dev_t rdev);

// /dev/tty (the caller's own terminal), /dev/console, /dev/ptmx (a fresh
// pty nobody reads), /dev/ttyprintk and the virtual consoles /dev/tty0 to
// /dev/tty63.
bool is_refused_terminal(dev_t rdev);

// Whether the device number is a terminal's, as far as the system tells
// before anything is opened.
bool is_terminal_number(dev_t rdev);

// A pseudo-terminal slave of devpts (majors 136 to 143). Its number names
// it only within one devpts instance: each container, and each mount of
// devpts with newinstance, counts its ptys from 0 again.
bool is_pty_slave(dev_t rdev);
