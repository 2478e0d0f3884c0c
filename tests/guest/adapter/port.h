// SPDX-License-Identifier: MIT
// The chip's serial port at work: the bulk OUT reader that fills its
// buffer, the UART that empties it onto the wire, and the wait for it to
// empty at the end.
#pragma once

#include "model.h"

#include <cstdint>

// Starts the port's bulk OUT reader on the endpoint file fd, whose packets
// are size bytes, and its UART. The reader stops when the model quits, the
// UART once it has also sent what the buffer held.
void start_port(model &m, port &p, int fd, uint16_t size);

// Starts the port's loopback sender on the bulk IN endpoint file fd,
// whose packets are size bytes: what left the UART comes back there.
void start_echo(model &m, port &p, int fd, uint16_t size);

// Starts the port's notifier on the interrupt IN endpoint file fd: the
// chip's status packet at once and again whenever CTS changes. The host
// takes each while the driver has the port open.
void start_status(model &m, port &p, int fd, status_packet status);

// Waits for the port's buffer to empty, for at most limit seconds.
void drain(port &p, double limit);
