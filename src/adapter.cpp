// SPDX-License-Identifier: MIT
#include "adapter.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// FTDI's chips tell that they are empty in the modem status (TEMT),
// Silicon Labs' in GET_COMM_STATUS's out-queue count. ch341 and pl2303 are
// the kernel's generic usb-serial queue (a FIFO and the transfers in
// flight, in bytes); cdc-acm counts whole write buffers, each of 20
// packets of its bulk OUT endpoint. A driver zelmu does not know may count
// its queue short (bytes it has taken on in a buffer of its own), which
// would make the bound early: it gets at least the wait zelmu always gave
// it, a kilobyte's time.
constexpr driver table[] = {
    {"the serial core's UARTs", true, 0, packet_from::none, 0},
    {"ftdi_sio", true, 0, packet_from::none, 0},
    {"cp210x", true, 0, packet_from::none, 0},
    {"ch341-uart", false, 0, packet_from::interface, 0},
    {"pl2303", false, 0, packet_from::interface, 0},
    {"cdc_acm", false, 20, packet_from::data_interface, 0},
    {"a driver zelmu does not know", false, 0, packet_from::interface, 1024},
};
constexpr const driver &uart_row = table[0];
constexpr const driver &unknown_row = table[std::size(table) - 1];

// Where sysfs names no bulk OUT endpoint: the smallest packet a full-speed
// bulk endpoint may have. Smaller pieces only cost writes, and a smaller
// buffer for cdc-acm only makes the bound later, never early.
constexpr long smallest_packet = 8;

// The row of the driver with this name in sysfs.
const driver &row_named(const char *name)
{
    for (const driver &d : table)
        if (&d != &uart_row && &d != &unknown_row && strcmp(name, d.name) == 0)
            return d;
    return unknown_row;
}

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

// The packet size of the interface's bulk OUT endpoint (ep_XX/ with type,
// direction and wMaxPacketSize in hex); 0 where it has none.
long bulk_out_packet(const char *interface)
{
    DIR *d = opendir(interface);
    if (d == nullptr)
        return 0;
    long packet = 0;
    while (const dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "ep_", 3) != 0)
            continue;
        char path[704], type[16] = "", direction[16] = "", size[16] = "";
        snprintf(path, sizeof path, "%s/%s/type", interface, e->d_name);
        read_sys(path, type, sizeof type);
        snprintf(path, sizeof path, "%s/%s/direction", interface, e->d_name);
        read_sys(path, direction, sizeof direction);
        snprintf(path, sizeof path, "%s/%s/wMaxPacketSize", interface, e->d_name);
        if (strncmp(type, "Bulk", 4) == 0 && strncmp(direction, "out", 3) == 0 &&
            read_sys(path, size, sizeof size))
            packet = strtol(size, nullptr, 16) & 0x7ff;
    }
    closedir(d);
    return packet;
}

// cdc-acm's tty belongs to the control interface; the bulk OUT endpoint is
// on the data interface, another interface of the same USB device. Where
// there are several, the smallest.
long acm_packet(const char *tty)
{
    char usb[96];
    snprintf(usb, sizeof usb, "%s/device/..", tty);
    DIR *d = opendir(usb);
    if (d == nullptr)
        return 0;
    long packet = 0;
    while (const dirent *e = readdir(d)) {
        if (strchr(e->d_name, ':') == nullptr)
            continue;
        char interface[384];
        snprintf(interface, sizeof interface, "%s/%s", usb, e->d_name);
        const long p = bulk_out_packet(interface);
        if (p > 0 && (packet == 0 || p < packet))
            packet = p;
    }
    closedir(d);
    return packet;
}

// The last component of path, and path cut before it.
const char *cut_last(char *path)
{
    char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return path;
    *slash = '\0';
    return slash + 1;
}

// The name of the driver above the device folder dev (a real path in
// sysfs), into name: that of the first folder from dev up to /sys whose
// driver link (../bus/BUS/drivers/DRIVER) is on another bus than
// serial-base; "" where none is.
void driver_above(char *dev, char *name, std::size_t size)
{
    name[0] = '\0';
    for (char *end = dev + strlen(dev); end > dev; end = strrchr(dev, '/'), *end = '\0') {
        char path[PATH_MAX], link[PATH_MAX];
        snprintf(path, sizeof path, "%s/driver", dev);
        const ssize_t n = readlink(path, link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = '\0';
        const char *driver = cut_last(link);
        cut_last(link); // drivers
        if (strcmp(cut_last(link), "serial-base") != 0) {
            // Cut to the field, which holds every driver's name there is.
            const std::size_t length = std::min(strlen(driver), size - 1);
            memcpy(name, driver, length);
            name[length] = '\0';
            return;
        }
    }
}

} // namespace

std::span<const driver> drivers()
{
    return table;
}

// /sys/dev/char/MAJ:MIN is the tty's own directory: a pty or a stand-in
// such as /dev/null has no device, a UART of the serial core has a uartclk,
// a USB port names its driver.
adapter learn_adapter(dev_t rdev)
{
    adapter a;
    char tty[64];
    snprintf(tty, sizeof tty, "/sys/dev/char/%u:%u", major(rdev), minor(rdev));
    char path[96], link[PATH_MAX];
    snprintf(path, sizeof path, "%s/device/driver", tty);
    const ssize_t n = readlink(path, link, sizeof link - 1);
    if (n <= 0)
        return a;
    link[n] = '\0';
    snprintf(path, sizeof path, "%s/device", tty);
    if (char dev[PATH_MAX]; realpath(path, dev) != nullptr)
        driver_above(dev, a.driver_name, sizeof a.driver_name);
    snprintf(path, sizeof path, "%s/uartclk", tty);
    if (access(path, F_OK) == 0) {
        a.row = &uart_row;
        return a;
    }
    const char *slash = strrchr(link, '/');
    a.row = &row_named(slash != nullptr ? slash + 1 : link);
    long packet = 0;
    switch (a.row->packet) {
    case packet_from::none:
        return a;
    case packet_from::data_interface:
        packet = acm_packet(tty);
        break;
    case packet_from::interface:
        // A usb-serial port's device sits below its interface.
        snprintf(path, sizeof path, "%s/device/..", tty);
        packet = bulk_out_packet(path);
        break;
    }
    a.piece = packet > 0 ? packet : smallest_packet;
    a.queue_unit = a.row->write_buffer * a.piece;
    return a;
}
