// SPDX-License-Identifier: MIT
// What zelmu's open of a port finds on the descriptor: the checks that only
// an open can make, shared by zelmu and zelmu-port --open.
//
// Principles of operation
//
// A stat before the open (port_check.h) tells nothing of who holds the
// tty, and the path may have been changed in between. So once the port is
// open, without waiting (O_NONBLOCK), the descriptor must name the node
// that was judged, be a terminal, and take the port's flock, which
// picocom, tio and a second zelmu hold while they run. An open as root
// passes another program's exclusive mark, which must then be asked for.
// A port that heeds the modem lines (no CLOCAL) is not meant to be used
// before carrier detect rises: zelmu looks at the line every tick for up
// to the stall's limit. And a port that cannot do 1200 baud may round the
// speed to one it can (the CP2105's second port takes nothing below 2400)
// without an error, so the working settings are read back and judged
// (working_line.h). zelmu and zelmu-port judge by these same functions, so
// that they cannot differ on the speed, the frame or the wait.
#pragma once

#include "port_check.h"

// Checks the descriptor of the port judged by before, in zelmu's order,
// and takes the port's flock on it: the first cause that refuses it
// (changed, not_a_tty, flocked), or none. A stand-in (/dev/null,
// /dev/full) is only checked to be the node it was.
refusal claim_descriptor(int fd, const port_check &before);

// Whether another descriptor's exclusive mark (TIOCEXCL) stands on the
// tty open on fd. The mark keeps out every open but one with
// CAP_SYS_ADMIN: root's open passes it, and only this tells that the line
// is another program's.
bool held_exclusively(int fd);

// Whether carrier detect is up on a port that heeds it, waiting up to
// wait seconds for it; a port with CLOCAL, or without modem lines (a pty),
// has no carrier to wait for.
bool carrier_up(int fd, double wait);
