// SPDX-License-Identifier: MIT
// zelmu's run on its port: the open, the settle, the close, and the end of
// the run where the port fails it.
//
// Principles of operation
//
// The port (port.h) says whether each call succeeded, and an open why it
// was refused; it never prints. zelmu tells every refusal with one
// message, whatever its cause, and a failed write or drain with another,
// and ends the run with status 1 there: no error travels back up the run.
// What the port held is given back by the port itself, at its close or at
// its refusal.
#pragma once

#include "refusal.h"

class serial_port;

// Opens the port at path and applies the working settings, or ends the run
// with the opening error.
void open_port(serial_port &port, const char *path);
// Waits for the last frame to leave, puts the saved settings back and
// closes the port.
void close_port(serial_port &port);
// The settle after an erase or a write: the frame leaves, the port is
// closed and reopened with the working settings, and the programmer gets a
// second.
void settle(serial_port &port);
// Throws away what is still queued and ends the run with the write error.
[[noreturn]] void write_failed(serial_port &port);
// Ends the run with the opening error, which is one message whatever the
// cause.
[[noreturn]] void open_failed(const port_refusal &why);
