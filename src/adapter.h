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
// others zelmu bounds when the tail has left from when the chip took the
// bytes (tail.h), and gives the chip the frame in pieces of one USB packet
// so that the driver's queue tells that finely. The driver is found from
// the tty's own directory in sysfs, by its device number, before anything
// is written.
#pragma once

#include <sys/types.h>

struct adapter {
    // Hardware below the tty (a UART, a USB chip), whose FIFO or buffer a
    // drain waits for; a pty or a stand-in has none.
    bool hardware = false;
    // The driver cannot ask its chip whether it is empty: the tail is
    // bounded from the line's clock.
    bool bounded = false;
    // A driver zelmu does not know, whose queue may count short.
    bool unknown = false;
    // The bytes of one write() to the driver: one USB packet; 0 for the
    // frame in one write.
    long piece = 0;
    // cdc-acm counts its queue in whole write buffers of this many bytes;
    // 0 where the queue counts bytes.
    long queue_unit = 0;
};

// The adapter behind the terminal with this device number: a pty or a
// stand-in such as /dev/null has none.
adapter learn_adapter(dev_t rdev);
