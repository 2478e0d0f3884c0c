// SPDX-License-Identifier: MIT
// The give-back: what a run holds on the port is given back however it
// ends, also by a signal.
//
// Principles of operation
//
// A run holds two things that outlive it unless given back: the exclusive
// mark (TIOCEXCL) on the tty, which outlives the close while another
// descriptor stays open on it (on a pty, and on a serial port that another
// program keeps open) and refuses every later open but root's; and the
// UUCP lock file (uucp_lock.h). An ordinary end gives both back at the
// close; a signal that ends the run (the one list of them is in give_back.cpp)
// gives them back from its handler, and then zelmu dies by the same
// signal, so that its caller sees 128 + N as before. The settings stay as
// the run left them, as at every fatal end. The mark's descriptor is kept
// here, where the handler can reach it.
#pragma once

// Catches the ending signals, where the caller did not ignore them (nohup,
// a shell's background job): an ignored one stays ignored.
void catch_ending_signals();

// Marks the tty open on fd exclusive: no further open of it succeeds while
// the mark stands. False where another program's mark stands already,
// which an open as root passes: the line is that program's, and its mark
// is never zelmu's to take off.
bool mark_exclusive(int fd);

// Takes the mark off again, if zelmu set it. Async-signal-safe.
void drop_exclusive();
