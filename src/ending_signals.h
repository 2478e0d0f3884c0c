// SPDX-License-Identifier: MIT
// The ending signals: what the open ports hold is given back however a
// run ends, also by a signal.
//
// Principles of operation
//
// An open port holds two things that outlive the process unless given
// back: the exclusive mark (TIOCEXCL) on the tty, which outlives the close
// while another descriptor stays open on it (on a pty, and on a serial
// port that another program keeps open) and refuses every later open but
// root's; and the UUCP lock file (uucp_lock.h). A port gives both back at
// its close (port.h); a signal that ends the run (the one list of them is
// in ending_signals.cpp) gives them back from its handler, and then the
// process dies by the same signal, so that its caller sees 128 + N as
// before. The settings stay as the run left them, as at every fatal end.
// The handler finds what to give back in a registry of fixed room: each
// open port has its entry there, set at its open and cleared at its close,
// each field a sig_atomic_t or a pointer to the port's own lock, which the
// handler reads as it stands.
#pragma once

class uucp_port_lock;

// Catches the ending signals, where the caller did not ignore them (nohup,
// a shell's background job): an ignored one stays ignored. Called once at
// the start of a run, before any port is opened.
void catch_ending_signals();

// An open port's entry in the registry: what the handler gives back for it.
class held_by_port {
  public:
    held_by_port() = default;
    ~held_by_port() { leave(); }
    held_by_port(const held_by_port &) = delete;
    held_by_port &operator=(const held_by_port &) = delete;

    // Takes an entry; false where every entry is taken.
    bool enter();
    // The descriptor whose tty the port marked exclusive; -1 for none.
    void marked(int fd);
    // The port's UUCP lock, which the handler gives back: its own, whatever
    // of it stands.
    void locked(uucp_port_lock *lock);
    // Clears the entry: the port holds nothing any more.
    void leave();

  private:
    int entry_ = -1;
};
