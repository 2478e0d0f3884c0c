// SPDX-License-Identifier: MIT
// What zelmu's open of a port would meet, told without writing a byte.
//
// Principles of operation
//
// zelmu refuses a port with one message whatever the cause. Here the same
// checks run in zelmu's order, from zelmu's own code where it can be
// shared (port_check.h: the path, the device number, the caller's
// terminal, the UUCP lock), and stop at the first cause, which is told
// with what to do about it. By default nothing is opened: an open raises
// DTR and RTS and the close drops them, which resets a programmer powered
// or reset from them. The checks zelmu makes on the descriptor stand in
// as far as the system tells without one: access() for the permission,
// /proc/locks for a flock. With an open, they are zelmu's own: the open
// (O_NONBLOCK, O_NOCTTY; EBUSY is another program's TIOCEXCL), isatty,
// flock, the mark that root's open passes (TIOCGEXCL), carrier detect on a port without CLOCAL, and the raw
// 1200 baud settings applied and read back. Those are applied with TCSANOW, which waits for nobody's output,
// and the old ones are put back before the close.
#pragma once

#include "holders.h"
#include "refusal.h"

#include <string>
#include <vector>

struct verdict {
    std::string port;    // as given
    std::string node;    // the device node it names, where it names one
    std::string cause;   // a key such as "uucp_lock"; "" where zelmu would open it
    std::string text;    // what was found and what to do, for a person
    bool opened = false; // the port was opened to check its descriptor
    std::vector<holder> holders;
};

// Runs zelmu's checks on port, as far as open_it lets them go.
verdict diagnose(const std::string &port, bool open_it);

// What diagnose() tells of a port that zelmu's own open (port.h) refused
// for why: the same cause and fix, read from the refusal alone, without a
// second look at the port. No cause where the refusal is none of a port's
// (no timer for the tick, no room in the ending signals' registry, a line
// stalled behind another program's bytes).
verdict told(const std::string &port, const port_refusal &why);
