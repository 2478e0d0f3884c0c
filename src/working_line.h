// SPDX-License-Identifier: MIT
// The working line's constants: its speed, a character's time, and how
// long a working line may stand still.
//
// Principles of operation
//
// The programmer listens at 1200 baud, 8 data bits, no parity. A character
// is a start bit, 8 data bits and the stop bits, of which the working
// settings keep the port's: two where the port had two, which makes a
// character 11 bits long, so the waits take the longer one. Everything that
// sets the line, reads it back, waits on it or tells a person about it
// takes these numbers from here.
#pragma once

#include <termios.h>

constexpr int line_baud = 1200;
constexpr speed_t line_speed = B1200;
constexpr double char_seconds = 11.0 / line_baud;
// 1200 character times: no working line is quiet that long while it has
// bytes to send. It is also how long an open waits for carrier detect.
constexpr int stall_limit = 10;
constexpr double stall_seconds = stall_limit;
