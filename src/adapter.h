// SPDX-License-Identifier: MIT
// The adapter behind a port, as sysfs tells it.
//
// Principles of operation
//
// Below the kernel's queue, a USB adapter has a transmit buffer of its own,
// and what follows the drain (the close drops DTR, the reopen sets the chip
// up again, the restore changes its speed) can destroy a frame's tail that
// is still in it. Where the driver can tell when the chip is empty (a UART
// of the serial core, ftdi_sio, cp210x), tcdrain() waits for that; for the
// others zelmu waits as long as the chip's buffer can take to empty. The
// driver is found from the tty's own directory in sysfs, by its device
// number, before anything is written.
#pragma once

#include "line_watch.h"

#include <sys/types.h>

struct adapter {
    // Hardware below the tty (a UART, a USB chip), whose FIFO or buffer a
    // drain waits for; a pty or a stand-in has none.
    bool hardware = false;
    // What the chip may still hold once the driver's queue is empty.
    int tail_bytes = 0;
    // How long the line may show no progress at all before it counts as
    // stalled: longer than 10 s only where the driver's queue falls in
    // steps that take longer.
    double progress_limit = stall_seconds;
};

// The adapter behind the terminal with this device number: a pty or a
// stand-in such as /dev/null has none (no tail, the common limit).
adapter learn_adapter(dev_t rdev);
