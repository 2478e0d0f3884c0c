// SPDX-License-Identifier: MIT
// Who holds a port, found without opening it.
//
// Principles of operation
//
// Three kinds of holder keep zelmu out, or share the line with it, and each
// leaves its own trace: a UUCP lock file names its owner's PID (minicom,
// cu, a running zelmu, also in its settle); a flock (picocom, tio) is held
// by the descriptors whose fdinfo lists it, which name the live processes
// that hold it: /proc/locks gives the device and inode of the node and the
// PID of the locker only, which may be gone while a child that inherited
// the descriptor keeps the lock (flock PORT sleep 30 killed, its sleep
// still running); and any process that has the port open shows it among its
// descriptors in /proc/PID/fd, whose targets stat() follows to the device
// without opening it. The last is the only trace of a program that takes no
// lock at all (screen, cat, a TIOCEXCL holder); other users' processes are
// visible there only to root.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

struct holder {
    std::string how; // "lock", "flock" or "open"
    pid_t pid = 0;
    std::string command; // from /proc/PID/comm; "" where it cannot be read
};

// The command a process runs, as /proc/PID/comm names it.
std::string command_of(pid_t pid);

// The live process of the port's UUCP lock file, with the file's name.
struct lock_file {
    std::string file;
    bool locked = false; // zelmu would find the port locked
    pid_t pid = 0;       // the live process it names; 0 for none
};
lock_file uucp_lock_of(const std::string &path);

// The PIDs of the lockers that the text of /proc/locks names as holding a
// flock on the node; a locker may be gone while a child keeps its lock.
std::vector<pid_t> flock_pids_in(const std::string &locks_text, const struct stat &node);

// The live processes holding a flock on the node (a port, or a lock
// file): those whose descriptors carry it, or where none can be seen
// (another user's, to all but root), the lockers /proc/locks names that
// still live.
std::vector<holder> flock_holders(const struct stat &node);

// The processes other than this one that have the device open.
std::vector<holder> openers(dev_t rdev);

// All three, the lock first: what a person is told of a busy port.
std::vector<holder> holders_of(const std::string &path, const struct stat &node);

// "lock 123 (minicom), open 456 (screen)".
std::string describe(const std::vector<holder> &holders);
