// SPDX-License-Identifier: MIT
// What one run of the soak does: its actions, its image and its fault,
// drawn from the soak's seed and the run's number alone.
//
// A run is drawn from nothing but (seed, number), never from what happened
// before it, so that `--seed S --only N` replays run N as it first went.
// The one fault that needs a second run, SIGKILL and the stale lock it
// leaves, carries that second run inside it. Image sizes are drawn
// log-uniform from 1 to 4096 bytes: most runs are short, a few send whole
// chips, and a run averages a few seconds of wire time at 1200 baud. The
// fault's moment is drawn within the run's expected length, so that it
// falls as often in a frame as in a settle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class fault {
    none,
    ending_signal,    // SIGINT ... SIGUSR2, a real-time one: ends the run, 128 + N
    harmless_signal,  // SIGWINCH, SIGCHLD, SIGURG: the run goes on
    stop_and_go,      // SIGSTOP, then SIGCONT up to 3 s later
    stall,            // the line stops taking bytes (an XOFF), up to 12 s
    hang_up,          // the line hangs up (TIOCVHANGUP): zelmu's descriptors are dead
    flock_holder,     // another program takes the port's flock
    exclusive_holder, // another program holds the port exclusive (TIOCEXCL)
    lock_live,        // a UUCP lock file naming a live process
    lock_dead,        // ... naming a process that is gone
    lock_fifo,        // a FIFO under the lock's name
    lock_symlink,     // a symlink under it
    lock_garbage,     // a regular file that names no process
    second_zelmu,     // another zelmu on the same port
    stdout_closed,    // stdout a pipe that its reader closes after some lines
    stdout_full,      // stdout /dev/full
    stdout_file,      // stdout a file
    few_files,        // RLIMIT_NOFILE 4
    kill,             // SIGKILL, then a run that must take the stale lock over
    count
};

const char *fault_name(fault f);
// The fault's name on the command line: "stall", "lock_fifo"; and back.
const char *fault_id(fault f);
bool fault_by_id(const std::string &id, fault &f);

struct plan {
    std::uint64_t number = 0;
    bool test = false, erase = false, write = false, verify = false;
    std::vector<unsigned char> image; // empty for the test alone or erase alone
    enum fault fault = fault::none;
    double at = 0;     // seconds from zelmu's start; 0 for a sharer there before it
    double length = 0; // how long a stall or a stop lasts, seconds
    int signal = 0;    // the signal of a signal fault
    int lines = 0;     // stdout_closed: the lines read before the reader closes
    // The bytes that the frames carry, headers and payloads, and the
    // settles: what the run's length is judged against.
    double wire_seconds() const;
    int settles() const { return (!test && erase ? 1 : 0) + (!test && write ? 1 : 0); }
    // zelmu's arguments after the port.
    std::vector<std::string> arguments(const std::string &image_path) const;
    // "-e -w -v 517 bytes, stall 11.2 s at 3.4 s": the run in one line.
    std::string describe() const;
};

// Run number of the soak with the seed, its fault one of kinds.
plan draw(std::uint64_t seed, std::uint64_t number, const std::vector<fault> &kinds);
