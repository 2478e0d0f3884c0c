// SPDX-License-Identifier: MIT
// The serial ports of the machine, as sysfs and udev tell them.
//
// Principles of operation
//
// Every tty the kernel has is a folder of /sys/class/tty; those with
// hardware behind them have a device with a driver (a UART of the serial
// core, a USB-serial chip, a CDC-ACM device), while the consoles, /dev/tty,
// /dev/ptmx have none and the pseudo-terminals are not there at all. A
// serial-core port whose type is 0 has no UART (the kernel keeps spare
// ttyS ports) and is left out. Nothing is opened: the driver is the one
// zelmu learns for the port (adapter.h, by the node's device number), a USB
// device is the first folder above with an idVendor, and udev's names are
// the symlinks of /dev/serial/by-id and by-path that resolve to the node.
// The ports a user most likely means come first: USB, then those with a
// by-id name, in its order, then the rest by node, ttyS2 before ttyS10.
#pragma once

#include "holders.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct usb_device {
    std::string vid, pid, manufacturer, product, serial;
};

struct listed_port {
    std::string node; // /dev/ttyUSB0
    std::vector<std::string> by_id, by_path;
    std::string driver;
    bool usb = false;
    usb_device device;        // where usb
    bool tells_empty = false; // the driver tells when its chip has sent everything
    std::vector<holder> holders;
    bool may_open = false; // the user may read and write the node
    std::string fix;       // what gives the user access, where not
};

std::vector<listed_port> serial_ports();
