// SPDX-License-Identifier: MIT
#include "functionfs.h"

#include "port.h"
#include "usb.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// The function's descriptors as FunctionFS takes them: full speed only,
// as dummy_hcd runs here; every request to the device passed on.
bytes function_descriptors(const chip &c)
{
    bytes body;
    uint32_t count = 0;
    uint8_t number = 0;
    for (const interface_desc &i : c.interfaces) {
        const bytes head = interface_descriptor(i, number++);
        body.insert(body.end(), head.begin(), head.end());
        ++count;
        for (const endpoint &e : i.endpoints) {
            const bytes d = endpoint_descriptor(e);
            body.insert(body.end(), d.begin(), d.end());
            ++count;
        }
    }
    bytes d;
    put32(d, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put32(d, static_cast<uint32_t>(16 + body.size()));
    put32(d, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    put32(d, count);
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

bytes no_strings()
{
    bytes d;
    put32(d, FUNCTIONFS_STRINGS_MAGIC);
    put32(d, 16);
    put32(d, 0); // strings
    put32(d, 0); // languages
    return d;
}

// The gadget, in configfs (mounted at /sys/kernel/config): the chip's
// device descriptor and strings, one configuration, the FunctionFS
// function. Each run makes a gadget of its own name, so that one left by an
// earlier run is no obstacle. Returns the gadget's folder.
std::string make_gadget(const chip &c, const std::string &name)
{
    std::string g = "/sys/kernel/config/usb_gadget/" + name;
    make_dir(g);
    write_text(g + "/idVendor", hex(c.vendor));
    write_text(g + "/idProduct", hex(c.product));
    write_text(g + "/bcdDevice", hex(c.release));
    write_text(g + "/bDeviceClass", hex(c.device_class));
    make_dir(g + "/strings/0x409");
    write_text(g + "/strings/0x409/manufacturer", c.manufacturer);
    write_text(g + "/strings/0x409/product", c.product_name);
    write_text(g + "/strings/0x409/serialnumber", "ZELMU" + std::to_string(c.product));
    make_dir(g + "/configs/c.1");
    write_text(g + "/configs/c.1/MaxPower", "100");
    make_dir(g + "/functions/ffs." + name);
    if (symlink((g + "/functions/ffs." + name).c_str(), (g + "/configs/c.1/ffs." + name).c_str()) != 0 &&
        errno != EEXIST) {
        note("error link: %s", std::strerror(errno));
        std::exit(2);
    }
    return g;
}

// Starts a bulk OUT reader and a UART for each port, and a notifier on the
// interrupt endpoint of a chip that sends its modem status there. FunctionFS
// names the endpoint files ep1, ep2, ... in the order of the descriptors.
// A bulk IN endpoint belongs to the port of its interface's bulk OUT one;
// it sends only on a loopback (nothing is sent back otherwise).
void start_ports(model &m, const std::string &dir)
{
    std::size_t next_port = 0;
    int number = 0;
    for (const interface_desc &i : m.c.interfaces) {
        const std::size_t own = next_port;
        const int first = number;
        for (const endpoint &e : i.endpoints) {
            ++number;
            if (e.attributes == interrupt && m.c.status != nullptr) {
                const std::string file = dir + "/ep" + std::to_string(number);
                const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0)
                    note("error open %s: %s", file.c_str(), std::strerror(errno));
                else
                    start_status(m, *m.ports.at(next_port), fd, m.c.status);
            } else if (e.attributes == bulk && (e.address & USB_DIR_IN) == 0) {
                port &p = *m.ports.at(next_port++);
                const std::string file = dir + "/ep" + std::to_string(number);
                const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0) {
                    note("error open %s: %s", file.c_str(), std::strerror(errno));
                    continue;
                }
                start_port(m, p, fd, e.packet);
            }
        }
        if (!m.opt.loopback || next_port == own)
            continue;
        number = first;
        for (const endpoint &e : i.endpoints) {
            ++number;
            if (e.attributes != bulk || (e.address & USB_DIR_IN) == 0)
                continue;
            const std::string file = dir + "/ep" + std::to_string(number);
            const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                note("error open %s: %s", file.c_str(), std::strerror(errno));
            else
                start_echo(m, *m.ports.at(own), fd, e.packet);
        }
    }
}

} // namespace

bool functionfs_plug(model &m, std::string &gadget)
{
    // The gadget, its FunctionFS instance mounted, the descriptors
    // written, then the gadget bound to dummy_hcd's controller: the host
    // sees the device arrive.
    const std::string name = std::string(m.c.name) + "_" + std::to_string(getpid());
    gadget = make_gadget(m.c, name);
    const std::string dir = "/dev/ffs-" + name;
    make_dir(dir);
    if (mount(name.c_str(), dir.c_str(), "functionfs", 0, nullptr) != 0) {
        note("error mount functionfs: %s", std::strerror(errno));
        return false;
    }
    m.ep0 = open((dir + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (m.ep0 < 0) {
        note("error open ep0: %s", std::strerror(errno));
        return false;
    }
    write_all(m.ep0, function_descriptors(m.c), "descriptors");
    write_all(m.ep0, no_strings(), "strings");
    start_ports(m, dir);
    write_text(gadget + "/UDC", "dummy_udc.0");
    return true;
}

void functionfs_unplug(const std::string &gadget)
{
    write_text(gadget + "/UDC", "\n");
}
