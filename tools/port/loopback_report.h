// SPDX-License-Identifier: MIT
// The loopback probe's report (loopback.h measures, echo.h reckons): what
// one probe met, told in lines for a person and in one JSON object, with
// the exit status of its verdict.
//
// Principles of operation
//
// The report holds no figure of its own: the run (the port, its driver,
// the timed echo) comes from the measurement, and every time, rate and
// resolution from echo.h; here they become words. The pattern is judged
// here too, and so defined here: the measurement writes it, and the echo
// must give it back whole and in order. The first thing wrong ends the
// report on one line that says what to mend, whatever follows: nothing
// back, a wrong byte (its index, what was sent and what came), or bytes
// lost. An echo whole gets the line's rate, how much the chip held, when
// the driver's queue emptied and the last byte came back, the receive
// path's delay and so when the last byte left, the probe's resolution
// and its parts, and the verdict of zelmu's wait against that departure.
//
// A port the probe does not measure (a stand-in, a pseudo-terminal, no
// internal loopback in its driver) or that zelmu's open refused is told
// in one line too, a refusal of zelmu's open in diagnose.h's words, as
// zelmu-port PORT tells it. The JSON of every report carries "port" and
// "safe", and a "problem" wherever the status is not a safe one.
#pragma once

#include "echo.h"
#include "refusal.h"

#include <string>
#include <vector>

// The pattern's byte at index i: 0x00 to 0xFF but 0xEB, round and round.
unsigned char pattern_byte(long i);

// The exit statuses: 2 is the command line's mistake.
constexpr int loopback_safe = 0;       // safe, or within the resolution where the chip says when it is empty
constexpr int loopback_unsafe = 1;     // unsafe, the echo wrong or short, or the port refused
constexpr int loopback_unresolved = 3; // the margin within the probe's resolution
constexpr int loopback_no_line = 4;    // a pseudo-terminal or a stand-in: nothing to measure

struct loopback_report {
    int status = loopback_unsafe;
    std::vector<std::string> lines; // for a person
    std::string json;               // one JSON object, one line
};

// What one probe met: the port, its driver, and the timed echo.
struct probe_run {
    std::string path;
    long bytes = 0;
    bool internal = false;
    int bits = 10;                // a character's, with the port's stop bits
    const char *driver = nullptr; // the driver's row's name, or none
    bool tells_empty = false;     // the driver asks its chip whether it is empty
    bool drained = true;          // zelmu's write path took and drained the pattern
    echo_record record;
    std::vector<unsigned char> echo;
};

// The report of a probe that wrote its pattern.
loopback_report report_of(const probe_run &run);

// The ports the probe does not write to, whatever zelmu's open would say.
enum class not_measured {
    stand_in,    // /dev/null or /dev/full: nothing can come back
    pty,         // a pseudo-terminal: no line
    no_internal, // --internal on a driver without TIOCM_LOOP
};

// The report of a port the probe would not measure.
loopback_report refused(const std::string &path, not_measured why);

// The report of a port that zelmu's open refused for why.
loopback_report refusal_of(const std::string &path, const port_refusal &why);
