// SPDX-License-Identifier: MIT
// The invariants that every run of the soak must keep, judged from what
// zelmu printed, the emulator's JSON log, the chip's flash file and the
// state it left on the port and in the lock folder.
//
// A run that ended with status 0 sent every frame asked for, whole, in
// order, each settle a session of its own, and the emulator's verdict and
// the chip's flash agree. A run that ended otherwise ended with 1 and one
// of zelmu's messages as its last line, or by the signal that the fault
// sent; whatever it had reported sent (a later action begun, a count
// printed) arrived whole. Every run leaves nothing on stderr, no lock file
// of its own, the port not exclusive and its settings either put back (a
// complete run) or the ones zelmu found or its working ones; and it takes
// no longer than its wire time, its settles, the stall limit and 5 s.
#pragma once

#include "plan.h"
#include "run.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <termios.h>
#include <vector>

// One zelmu of the run as the driver saw it.
struct zelmu_run {
    finished result;
    bool output_seen = true;          // its stdout came to the driver (not /dev/full, not a closed pipe)
    std::vector<std::string> actions; // what it was asked: "test", "erase", "write", "verify"
    std::size_t image_size = 0;
    bool lock_file_left = false, temporary_left = false; // LCK.. of its own, LTMP.<pid>.*
};

struct observed {
    zelmu_run main;
    std::optional<zelmu_run> other; // a second zelmu, or the run after a SIGKILL
    bool signal_delivered = false;  // the fault's signal reached a running zelmu
    // A hang-up came: the pty throws away what its peer had not read yet,
    // which no sender can see, and the settings may be the hung-up tty's.
    bool lossy = false;
    // How long the machine stalled the driver during the run, seconds: a
    // busy machine can hold every process of the run, the emulator's
    // reader too, well past any bound.
    double machine_stall = 0;
    int emulator_status = 0;
    std::vector<nlohmann::json> log;                 // the emulator's events
    std::optional<std::vector<unsigned char>> flash; // the chip's flash file, where there is one
    bool port_seen = false;                          // the port could be looked at after the run
    bool exclusive = false;                          // ...and was exclusive
    bool holder_exclusive = false;                   // a holder of the fault set the mark itself
    termios before{}, after{};
    bool foreign_placed = false, foreign_intact = true; // a lock file of the fault, still as put there
    bool foreign_before_lock = false; // ...put there mid-run before zelmu had taken its lock
};

struct run_findings {
    std::size_t checked = 0;
    bool frames_unjudged =
        false; // the machine stalled for a second or more: the emulator may have missed them
    std::vector<std::string> violations;
    void expect(bool ok, const std::string &what);
};

void check(const plan &p, const observed &o, run_findings &v);
