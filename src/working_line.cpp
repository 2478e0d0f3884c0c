// SPDX-License-Identifier: MIT
#include "working_line.h"

termios working_settings_of(const termios &port_has)
{
    termios t = port_has;
    cfmakeraw(&t);
    cfsetospeed(&t, line_speed);
    cfsetispeed(&t, line_speed);
    return t;
}

bool holds_working_line(const termios &read_back)
{
    // tcsetattr() reports success if any one change took, so these fields are compared one by one;
    // CSTOPB is not, since either stop-bit count passes.
    return cfgetospeed(&read_back) == line_speed && cfgetispeed(&read_back) == line_speed &&
           (read_back.c_cflag & CSIZE) == CS8 && (read_back.c_cflag & PARENB) == 0;
}
