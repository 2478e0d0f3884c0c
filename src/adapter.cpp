// SPDX-License-Identifier: MIT
#include "adapter.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The USB-serial drivers, by their names in sysfs, with what the chip may
// still hold once the driver's queue is empty: the largest transmit buffer
// among the chips that driver serves, or none where the driver asks the
// chip whether it is empty and tcdrain() waits for that.
struct driver_buffer {
    const char *driver;
    int buffer;
};
constexpr driver_buffer buffers[] = {
    // FTDI's chips tell it in the modem status (TEMT), Silicon Labs' in
    // GET_COMM_STATUS's out-queue count.
    {"ftdi_sio", 0},
    {"cp210x", 0},
    // WCH's CH340 and CH341 datasheets speak of a transmit buffer without
    // giving its size: 256 bytes is our conservative guess.
    {"ch341-uart", 256},
    // No transmit buffer size of the PL2303 family that we could rely on:
    // 512 bytes, twice the driver's 256-byte transfers, is our guess.
    {"pl2303", 512},
    // A CDC-ACM device is whatever its firmware is: 1024 bytes is our
    // conservative guess, above the buffers of common firmware.
    {"cdc_acm", 1024},
};
// A USB-serial driver zelmu does not know: the same guess as for CDC-ACM.
constexpr int unknown_buffer = 1024;
// cdc-acm hands the device buffers of 20 packets and counts them whole in
// TIOCOUTQ: its queue falls only when a whole buffer has left, every 11.7 s
// at full speed (64-byte packets, two stop bits), 94 s at high speed (512).
constexpr int acm_packets_per_buffer = 20;
constexpr int full_speed_packet = 64, high_speed_packet = 512, super_speed_packet = 1024;
// Above the time a buffer takes: the sample that sees it leave comes up to
// a tick late, and the device's UART clock may run a few per cent slow.
constexpr double buffer_grace = 0.5;

// Reads the first line of a sysfs file into text; false when there is none.
bool read_sys(const char *path, char *text, std::size_t size)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return false;
    const bool ok = fgets(text, static_cast<int>(size), f) != nullptr;
    fclose(f);
    return ok;
}

} // namespace

// /sys/dev/char/MAJ:MIN is the tty's own directory: a pty or a stand-in
// such as /dev/null has no device, a UART of the serial core has a uartclk,
// a USB port names its driver.
adapter learn_adapter(dev_t rdev)
{
    adapter a;
    char tty[64];
    snprintf(tty, sizeof tty, "/sys/dev/char/%u:%u", major(rdev), minor(rdev));
    char path[128], link[PATH_MAX];
    snprintf(path, sizeof path, "%s/device/driver", tty);
    const ssize_t n = readlink(path, link, sizeof link - 1);
    if (n <= 0)
        return a;
    link[n] = '\0';
    a.hardware = true;
    snprintf(path, sizeof path, "%s/uartclk", tty);
    if (access(path, F_OK) == 0)
        return a;
    const char *slash = strrchr(link, '/');
    const char *driver = slash != nullptr ? slash + 1 : link;
    a.tail_bytes = unknown_buffer;
    for (const driver_buffer &b : buffers)
        if (strcmp(driver, b.driver) == 0)
            a.tail_bytes = b.buffer;
    if (strcmp(driver, "cdc_acm") == 0) {
        // The tty belongs to the control interface; the USB device above it
        // tells its speed in Mbit/s.
        snprintf(path, sizeof path, "%s/device/../speed", tty);
        char text[32];
        const long mbits = read_sys(path, text, sizeof text) ? strtol(text, nullptr, 10) : 0;
        const int packet = mbits >= 5000  ? super_speed_packet
                           : mbits >= 480 ? high_speed_packet
                                          : full_speed_packet;
        const double buffer_seconds = acm_packets_per_buffer * packet * char_seconds;
        a.progress_limit = std::max(stall_seconds, buffer_seconds + buffer_grace);
    }
    return a;
}
