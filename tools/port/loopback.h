// SPDX-License-Identifier: MIT
// The adapter measured on the user's bench: a pattern written through
// zelmu's own write path to a port whose TXD is wired to its RXD, and the
// echo timed byte by byte.
//
// Principles of operation
//
// A USB-serial chip whose driver cannot ask it whether it is empty keeps
// a transmit buffer of a size nobody publishes, and zelmu bounds when a
// frame's tail has left it from the chip's own pace (tail.h). Whether that
// bound holds for a given adapter shows on a wire from TXD to RXD: every
// byte that leaves the UART comes back. The port is opened by zelmu's own
// serial_port (the same checks, locks and working settings, the locks held
// for the probe), the pattern goes through its write() and drain(), and
// the moment drain() returns is the moment zelmu's wait would end. The
// port is opened once: where it is refused, the refusal's cause is told as
// zelmu-port PORT tells it (diagnose.h), from that one refusal. A
// thread of its own meanwhile reads the echo, each read with its time, and
// samples the driver's queue.
//
// From that record (echo.h): the echo whole and in order, or the first
// wrong byte; the line's rate; when the last byte left, and how finely the
// record tells it; how much the chip held; and the verdict, which is
// "safe" or "unsafe" only beyond that resolution.
//
// A pseudo-terminal has no line: its far end is a program that reads what
// it likes when it likes, and whatever it echoes measures that program,
// not an adapter. It is refused before anything is opened, as the
// stand-ins /dev/null and /dev/full are.
//
// The pattern never holds 0xEB, so that a programmer left on the line by
// mistake sees no command in it.
#pragma once

#include "echo.h"

#include <string>
#include <vector>

struct loopback_options {
    long bytes = 1024;
    bool internal = false; // the UART's own loopback (TIOCM_LOOP), no wire
};

constexpr long loopback_most_bytes = 8192;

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

// Probes the port at path, as the options say.
loopback_report loopback(const std::string &path, const loopback_options &o);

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
