// SPDX-License-Identifier: MIT
#include "adapter.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The USB-serial drivers that ask their chip whether it is empty, so that
// tcdrain() waits for it: FTDI's chips tell it in the modem status (TEMT),
// Silicon Labs' in GET_COMM_STATUS's out-queue count.
constexpr const char *asking_drivers[] = {"ftdi_sio", "cp210x"};
// The drivers that cannot, whose queue zelmu knows: ch341 and pl2303 are
// the kernel's generic usb-serial queue (a FIFO and the transfers in
// flight, in bytes); cdc-acm counts whole write buffers.
constexpr const char *known_drivers[] = {"ch341-uart", "pl2303", "cdc_acm"};
// cdc-acm's write buffers hold 20 packets of its bulk OUT endpoint.
constexpr long acm_packets_per_buffer = 20;
// Where sysfs names no bulk OUT endpoint: the smallest packet a full-speed
// bulk endpoint may have. Smaller pieces only cost writes, and a smaller
// buffer for cdc-acm only makes the bound later, never early.
constexpr long smallest_packet = 8;

template <std::size_t n> bool named(const char *driver, const char *const (&list)[n])
{
    for (const char *d : list)
        if (strcmp(driver, d) == 0)
            return true;
    return false;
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

} // namespace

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
    a.hardware = true;
    snprintf(path, sizeof path, "%s/uartclk", tty);
    if (access(path, F_OK) == 0)
        return a;
    const char *slash = strrchr(link, '/');
    const char *driver = slash != nullptr ? slash + 1 : link;
    if (named(driver, asking_drivers))
        return a;
    a.bounded = true;
    a.unknown = !named(driver, known_drivers);
    long packet;
    if (strcmp(driver, "cdc_acm") == 0) {
        packet = acm_packet(tty);
        a.queue_unit = acm_packets_per_buffer * (packet > 0 ? packet : smallest_packet);
    } else {
        // A usb-serial port's device sits below its interface.
        snprintf(path, sizeof path, "%s/device/..", tty);
        packet = bulk_out_packet(path);
    }
    a.piece = packet > 0 ? packet : smallest_packet;
    return a;
}
