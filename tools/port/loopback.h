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
// the moment drain() returns is the moment zelmu's wait would end. A
// thread of its own meanwhile reads the echo, each read with its time, and
// samples the driver's queue.
//
// From that record: the echo whole and in order, or the first wrong byte;
// the line's rate; when the last byte left; and how much the chip held.
// The receive path delays bytes (the ch341 gathers 32 unless its chip's
// timer is on, FTDI chips hold them for their latency timer), so the
// arrival of the last byte is not its departure. A sender that sends back
// to back puts its departures on one line of slope one character time, and
// no byte arrives before it left: the lowest arrivals lie on that line
// shifted by the receive path's own delay. The line is the bridge of the
// lower hull of the arrivals of the echo's first and last tenths, its
// slope the measured character time. No byte left sooner than back to back
// from when the chip took the first ones (the last look at the driver's
// queue before they were handed over), so the least lead of an arrival
// over that bounds the delay; the last byte left where the line, less the
// delay, puts it. A stop of the sender before the last tenth shows in the
// line's end, and as a slower rate. The look comes before the chip's
// taking, so the departures come out early by up to one look's interval
// (a millisecond) rather than late: no false "unsafe" on a chip whose
// driver waits for it to be empty. Where the echo is too short for a line,
// the delay is the first byte's: its arrival less that look and its own
// character time. The report names the estimate it used.
//
// The pattern never holds 0xEB, so that a programmer left on the line by
// mistake sees no command in it.
#pragma once

#include <string>
#include <vector>

struct loopback_options {
    long bytes = 1024;
    bool internal = false; // the UART's own loopback (TIOCM_LOOP), no wire
};

constexpr long loopback_most_bytes = 8192;

// The pattern's byte at index i: 0x00 to 0xFF but 0xEB, round and round.
unsigned char pattern_byte(long i);

struct loopback_report {
    int status = 1;                 // 0: zelmu's wait ends after the last byte left
    std::vector<std::string> lines; // for a person
    std::string json;               // one JSON object, one line
};

// Probes the port at path, as the options say.
loopback_report loopback(const std::string &path, const loopback_options &o);

// What the echo tells, as pure figures: the record of one probe.
struct echo_record {
    long bytes = 0;             // the pattern's length
    long written = 0;           // what the driver took
    double char_seconds = 0;    // one character at 1200 baud, with the port's stop bits
    double first_write = 0;     // every time below is on CLOCK_MONOTONIC
    double queue_empty = -1;    // the first sample with the driver's queue empty after the write, or -1
    double wait_end = 0;        // zelmu's drain() returned
    std::vector<double> read_t; // each read that brought bytes: when it returned
    std::vector<long> read_n;   // ... and the echo's length after it
    std::vector<double> sample_t;
    std::vector<long> sample_handed;  // bytes the driver had handed to the chip then (a lower bound)
    std::vector<long> sample_written; // bytes the driver had taken then
    std::vector<long> sample_back;    // bytes back by then
};

struct echo_figures {
    bool rate_measured = false;
    double char_seconds = 0; // measured, or the nominal one
    double line_start = 0;   // the departures' line: byte k left at line_start + k char_seconds
    double delay = 0;        // the receive delay used
    bool delay_from_line = false;
    double last_back = 0;
    double last_left = 0;
    long chip_held = 0;
    double margin = 0; // zelmu's wait's end less the last byte's departure
};

// The figures of a whole echo (every byte back, in order).
echo_figures figures_of(const echo_record &r);
