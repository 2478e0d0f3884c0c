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
// The probe reads as measurement, mathematics and report: this module
// measures, echo.h reckons from the record when the last byte left, how
// finely the record tells it, and the verdict, which is "safe" or
// "unsafe" only beyond that resolution; loopback_report.h tells it all,
// the echo whole and in order or the first thing wrong with it. The
// measurement decides nothing but whether the port is one to write to.
//
// A pseudo-terminal has no line: its far end is a program that reads what
// it likes when it likes, and whatever it echoes measures that program,
// not an adapter. It is refused before anything is opened, as the
// stand-ins /dev/null and /dev/full are.
//
// The pattern (loopback_report.h) never holds 0xEB, so that a programmer
// left on the line by mistake sees no command in it.
#pragma once

#include "loopback_report.h"

#include <string>

struct loopback_options {
    long bytes = 1024;
    bool internal = false; // the UART's own loopback (TIOCM_LOOP), no wire
};

constexpr long loopback_most_bytes = 8192;

// Probes the port at path, as the options say.
loopback_report loopback(const std::string &path, const loopback_options &o);
