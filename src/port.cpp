// SPDX-License-Identifier: MIT
// The serial port: raw 1200 baud while zelmu runs, the old settings after.
//
// This module owns the port descriptor. open_port() saves the settings the
// port had and applies the working ones; delay() is the settle between two
// frames; close_port() puts the saved settings back. Every call blocks: the
// port is opened without O_NONBLOCK, and O_DSYNC makes each write complete
// only once the driver has taken the bytes.

#include "main.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int port_flags = O_RDWR | O_DSYNC;
constexpr speed_t line_speed = B1200;
constexpr time_t settle_seconds = 1;

termios tios;        // the working settings, computed once
termios tios_backup; // what the port had before the run

// Opens the port into devicehandle or ends the run. Only a character
// device counts: a regular file or a disk under /dev would take the frames
// over its first bytes.
void open_device(const char *path)
{
    devicehandle = open(path, port_flags);
    struct stat st;
    if (devicehandle < 0 || fstat(devicehandle, &st) != 0 || !S_ISCHR(st.st_mode)) {
        puts("\n Error on opening serial device!");
        exit(1);
    }
}

} // namespace

void open_port(const char *path)
{
    open_device(path);

    // Read the settings twice: one copy to work on, one to put back.
    tcgetattr(devicehandle, &tios);
    tcgetattr(devicehandle, &tios_backup);

    // Raw 8N1 at 1200 baud. cfmakeraw leaves stop bits, modem control,
    // flow control and hang-up on close as the port had them.
    cfmakeraw(&tios);
    cfsetospeed(&tios, line_speed);
    cfsetispeed(&tios, line_speed);

    // TCSAFLUSH lets queued output go out first and drops stale input.
    tcsetattr(devicehandle, TCSAFLUSH, &tios);
}

void close_port()
{
    // The flush sends the last frame at 1200 baud before the old settings
    // return.
    tcsetattr(devicehandle, TCSAFLUSH, &tios_backup);
    close(devicehandle);
}

void delay()
{
    // The last close of a tty waits for the output queue to drain, so the
    // frame has left the UART when close returns. With HUPCL set the modem
    // lines drop here too.
    close(devicehandle);

    // Reopen and apply the working settings again, since some drivers
    // reset a port at its last close. They are not read back first.
    open_device(device);
    tcsetattr(devicehandle, TCSAFLUSH, &tios);

    // Give the programmer a second to erase or burn. select() rewrites its
    // timeout, so it is set afresh for every settle.
    timeval timeout{settle_seconds, 0};
    select(1, nullptr, nullptr, nullptr, &timeout);
}
