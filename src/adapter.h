// SPDX-License-Identifier: MIT
// The adapter behind a port: its driver's row in the table of drivers, as
// sysfs tells it.
//
// Principles of operation
//
// Below the kernel's queue, a USB adapter has a transmit buffer of its own,
// and what follows the drain (the close drops DTR, the reopen sets the chip
// up again, the restore changes its speed) can destroy a frame's tail that
// is still in it. What zelmu does about it depends on the driver alone, and
// each driver's abilities are one row of the table below: whether it asks
// its chip whether it is empty (then tcdrain() waits for that), how its
// queue counts (bytes, or whole write buffers of N packets), and where its
// USB packet size comes from. Where the driver does not ask, zelmu bounds
// when the tail has left from when the chip took the bytes (tail.h), and
// gives the chip the frame in pieces of one packet so that the driver's
// queue tells that finely. A new chip family is one row. The driver is
// found from the tty's own directory in sysfs, by its device number,
// before anything is written; its name is the first driver above the tty
// that is not the serial core's own port bus (serial-base, on newer
// kernels, binds the UART's port and controller devices below the
// platform's driver).
#pragma once

#include <span>
#include <sys/types.h>

// Where the packet that the frame's pieces are cut to is read.
enum class packet_from {
    none,           // nowhere: the frame goes in one write
    interface,      // the bulk OUT endpoint of the tty's own USB interface
    data_interface, // the bulk OUT endpoint of the data interface beside the tty's
};

// One driver's row.
struct driver {
    const char *name;  // the driver's name in sysfs; a description for the two rows not found by name
    bool tells_empty;  // the driver asks its chip whether it has sent everything, and tcdrain() waits
    long write_buffer; // 0 where the queue counts bytes; else it counts whole buffers of this many packets
    packet_from packet;
    long least_wait; // bytes whose time is waited at least once the queue is empty: one that may count short
};

// The table: the serial core's UARTs first, a driver zelmu does not know
// last.
std::span<const driver> drivers();

struct adapter {
    // The driver's row; none for a pty or a stand-in, which have no
    // hardware below the tty whose FIFO or buffer a drain waits for.
    const driver *row = nullptr;
    // The bytes of one write() to the driver: one USB packet; 0 for the
    // frame in one write.
    long piece = 0;
    // The bytes one count of the driver's queue stands for: a whole write
    // buffer; 0 where the queue counts bytes.
    long queue_unit = 0;
    // The driver's name in sysfs (serial8250, ftdi_sio, cdc_acm, ...); ""
    // where there is no hardware.
    char driver_name[64] = "";

    bool hardware() const { return row != nullptr; }
    // Hardware whose driver does not tell when its chip is empty: the tail
    // is bounded from the line's clock.
    bool bounds_tail() const { return row != nullptr && !row->tells_empty; }
};

// The adapter behind the terminal with this device number.
adapter learn_adapter(dev_t rdev);
