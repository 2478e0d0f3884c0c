// SPDX-License-Identifier: MIT
// The UUCP lock file of the port.
//
// Principles of operation
//
// Programs that share serial ports by convention (minicom, cu, a second
// zelmu) look for /run/lock/LCK..NAME, NAME the device node's path below
// /dev with '/' as '_', holding the owner's PID in ten characters and a
// line feed (the HDB format). zelmu refuses a port whose file names a live
// process and takes over a file whose process is gone. Its own file is made
// whole under a name of its own and linked into place, so that no other
// process ever reads it half written, and it is held from before the first
// open to the end of the run, across each settle's close and reopen: the
// flock and the exclusive mark on the port go with each close, the lock
// file does not. Two runs may find one stale file at once, so the takeover
// is made atomic with flock on the lock files themselves: zelmu holds the
// flock of its own file from before it is linked to the end of the run,
// removes a stale file only under that file's flock and only while the name
// still names it, and at the end removes the name only while it is still
// its own file: moved aside in one step and looked at there, so that a file
// that another program puts in its place at that very moment stays (a look
// and then an unlink would remove it). Each port holds a lock of its own (a
// uucp_port_lock, port.h), so that a program that drives two ports holds
// two lock files, and its names and its descriptor stand in the lock
// itself, so that a signal's handler can give it back. The port that took
// it gives it back at its close and at its refusal, and so does a signal
// that ends the run (ending_signals.h), also while the file still stands
// under the name it was made under. Where the lock directory cannot be
// written, the locks of others are only heeded.
#pragma once

#include <climits>
#include <csignal>
#include <sys/types.h>

class uucp_port_lock {
  public:
    uucp_port_lock() = default;
    uucp_port_lock(const uucp_port_lock &) = delete;
    uucp_port_lock &operator=(const uucp_port_lock &) = delete;

    // Takes the lock for the port at path, or leaves it to its live
    // owner: false then. Taken once; a second call keeps the lock held.
    bool take(const char *path);
    // Gives the lock back, if it is held. Async-signal-safe: a signal that
    // ends the run calls it too.
    void release();

  private:
    char file_[PATH_MAX + 32]{}; // the lock file's name, in /run/lock
    volatile sig_atomic_t held_ = 0;
    int fd_ = -1; // the lock file, open with its flock held while it is held
    // The name the file is made under before it is linked into place, and
    // the one the lock's name is moved aside to at the release: while
    // something may stand under it, a signal that ends the run removes it
    // too.
    char own_name_[48]{};
    volatile sig_atomic_t own_named_ = 0;
};

// Whether the port at path is locked, judged as uucp_port_lock::take() judges
// it but taking nothing, for a process that holds no lock of its own. The
// lock file's name goes into file (size bytes), and into pid the live
// process it names: 0 where it names none, as for a file whose flock a run
// holds.
bool port_locked(const char *path, char *file, int size, pid_t *pid);

// The PID that a lock file's text names (in the HDB format: ten
// characters, the number right-aligned, and a line feed); 0 where the text
// names no process number.
pid_t pid_in_lock_text(const char *text);
