// SPDX-License-Identifier: MIT
#include "run_port.h"

#include "line_watch.h"
#include "port.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr double settle_seconds = 1;

} // namespace

void open_failed(const port_refusal &)
{
    puts("\n Error on opening serial device!");
    exit(1);
}

void open_port(serial_port &port, const char *path)
{
    if (const port_refusal why = port.open(path); why.cause != refusal::none)
        open_failed(why);
}

void close_port(serial_port &port)
{
    if (!port.restore())
        write_failed(port);
    port.close();
}

void settle(serial_port &port)
{
    // The frame leaves before the close, which would otherwise throw away
    // whatever of it was still queued after closing_wait. With HUPCL set
    // the modem lines drop at the close.
    if (!port.drain())
        write_failed(port);
    port.close_for_reopen();
    if (const port_refusal why = port.reopen(); why.cause != refusal::none)
        open_failed(why);

    // Give the programmer a second to erase or burn, counted from the end
    // of the frame's tail, and whole even when a signal comes in between.
    wait_for(settle_seconds);
}

void write_failed(serial_port &port)
{
    port.abandon();
    puts("\n Error on writing to serial device!");
    exit(1);
}
