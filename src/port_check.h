// SPDX-License-Identifier: MIT
// Whether a path names a port zelmu may open, told before it is opened.
//
// Principles of operation
//
// An open has effects of its own (it raises DTR and RTS, which resets some
// programmers; on a watchdog or a disk it does harm), so a path is judged
// by what stat() finds before anything opens it: a character device,
// whose device number is a terminal's and no terminal that is not a port
// (terminal.h), nor the caller's own terminal under its own name, and
// whose UUCP lock names no live process (uucp_lock.h). The checks run in
// one order and stop at the first that refuses, so that zelmu and
// zelmu-port, which share this code, name the same cause. The descriptor
// is checked again after the open (descriptor_check.h): a stat tells nothing of who
// holds the tty.
#pragma once

#include "refusal.h"

#include <sys/stat.h>

// What the look before the open found: the first cause that refuses the
// path (missing to locked in refusal.h), or none.
struct port_check {
    refusal cause = refusal::none;
    int error = 0;        // stat()'s errno, for refusal::missing
    struct stat node {};  // what stat() found, where it found anything
    bool dry_run = false; // /dev/null or /dev/full: no terminal checks, no lock
};

// zelmu takes only a path that begins with /dev/.
bool is_device_path(const char *path);

// Judges path in zelmu's order and returns the first cause that refuses
// it. The UUCP lock is judged last, for a device that is neither refused
// nor a stand-in, as uucp_port_lock::take() judges it but taking nothing.
port_check check_before_open(const char *path);

// The same checks but the last: the lock is still to be judged where the
// cause is none and the device no stand-in. zelmu's open judges it by
// taking it (port.h), which a look before would race with.
port_check check_before_lock(const char *path);

// The controlling terminal named by the text of a /proc/PID/stat file, by
// its device number (tty_nr, the seventh field); 0 for none or a text that
// does not parse.
dev_t terminal_in_stat(const char *text);
