// SPDX-License-Identifier: MIT
// The working line: its speed, its settings, a character's time, and how
// long a working line may stand still.
//
// Principles of operation
//
// The programmer listens at 1200 baud, 8 data bits, no parity. A character
// is a start bit, 8 data bits and the stop bits, of which the working
// settings keep the port's: two where the port had two, which makes a
// character 11 bits long, so the waits take the longer one. Everything that
// sets the line, reads it back, waits on it or tells a person about it
// takes these numbers and settings from here.
#pragma once

#include <termios.h>

constexpr int line_baud = 1200;
constexpr speed_t line_speed = B1200;
// A character of so many bits on the line at 1200 baud, in seconds.
constexpr double char_time(int bits)
{
    return bits / static_cast<double>(line_baud);
}
constexpr double char_seconds = char_time(11);
// 1200 character times: no working line is quiet that long while it has
// bytes to send. It is also how long an open waits for carrier detect.
constexpr int stall_limit = 10;
constexpr double stall_seconds = stall_limit;

// The working settings made from the port's own: raw 8N1 at 1200 baud.
// cfmakeraw leaves stop bits, modem control, flow control and hang-up on
// close as the port had them.
termios working_settings_of(const termios &port_has);

// Whether settings read back from the port are the working line's: 1200
// baud both ways, 8 data bits, no parity.
bool holds_working_line(const termios &read_back);
