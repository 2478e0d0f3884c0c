// SPDX-License-Identifier: MIT
// The mathematics of the loopback probe (loopback.h): from the timed echo
// of a pattern, when its last byte left the UART, how finely the record
// tells that, and the verdict against zelmu's wait.
//
// Principles of operation
//
// The receive path delays bytes (the ch341 gathers them unless its chip's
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
// line's end, and as a slower rate. Where the echo is too short for a
// line, the delay is the first byte's: its arrival less that look and its
// own character time.
//
// Each of those steps is good to a measurable amount, and their sum is the
// probe's resolution: the chip took its first bytes somewhere between the
// look before and the look after (a millisecond apart on a quiet machine);
// the reads that came late (the reader's timed waits tell how late the
// machine ran it); and the receive path's jitter, the spread of the
// arrivals about the bridge, above and below, beyond the reads' lateness
// (an FTDI packet that caught a third byte before its timer ended, or one
// that did not; a ch341 packet sent full), since either of the bridge's
// own points may have been held anywhere within it, and the line carries
// their difference on to the last byte. The verdict is "safe" or "unsafe" only where zelmu's margin
// is beyond that; within it, a driver that asks its chip whether it is
// empty (tcdrain() waits for the chip's own word) is safe, and for the
// others the probe cannot tell.
#pragma once

#include <vector>

// What the echo tells, as pure figures: the record of one probe.
struct echo_record {
    long bytes = 0;             // the pattern's length
    long written = 0;           // what the driver took
    double char_seconds = 0;    // one character at 1200 baud, with the port's stop bits
    double first_write = 0;     // every time below is on CLOCK_MONOTONIC
    double queue_empty = -1;    // the first sample with the driver's queue empty after the write, or -1
    double wait_end = 0;        // zelmu's drain() returned
    double reader_late = 0;     // the most a timed wait of the reader overran its time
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
    // The resolution: the last byte's departure is good to this, either
    // way, and so the margin; and its parts.
    double resolution = 0;
    double look = 0;   // the chip took its first bytes within this after the time taken
    double reads = 0;  // the reads' lateness, as far as the line carries it
    double jitter = 0; // the receive path's, as far as the line carries it
};

// The figures of a whole echo (every byte back, in order).
echo_figures figures_of(const echo_record &r);

enum class echo_verdict {
    safe,        // zelmu's wait ends after the last byte left, by more than the resolution
    unsafe,      // it ends before, by more than the resolution
    unresolved,  // within the resolution, on a driver whose wait zelmu bounds itself
    chip_s_word, // within the resolution, on a driver whose tcdrain() waits for the chip's word
};

echo_verdict verdict_of(double margin, double resolution, bool tells_empty);
