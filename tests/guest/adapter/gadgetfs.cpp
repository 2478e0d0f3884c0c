// SPDX-License-Identifier: MIT
#include "gadgetfs.h"

#include "port.h"
#include "usb.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The body is built first because the header carries the total length, which counts the nine
// header bytes too. For the ch340 row that is 9 + 9 for the interface + 3 * 7 for its endpoints =
// 39.
bytes config_descriptor(const chip &c)
{
    bytes body;
    uint8_t number = 0;
    for (const interface_desc &i : c.interfaces) {
        const bytes head = interface_descriptor(i, number++);
        body.insert(body.end(), head.begin(), head.end());
        // Class descriptors go between their interface and its endpoints: a host takes them as
        // part of the interface they follow.
        body.insert(body.end(), i.class_descriptors.begin(), i.class_descriptors.end());
        for (const endpoint &e : i.endpoints) {
            const bytes d = endpoint_descriptor(e);
            body.insert(body.end(), d.begin(), d.end());
        }
    }
    bytes d{USB_DT_CONFIG_SIZE, USB_DT_CONFIG};
    put16(d, static_cast<uint16_t>(USB_DT_CONFIG_SIZE + body.size()));
    d.push_back(static_cast<uint8_t>(c.interfaces.size()));
    d.push_back(1);    // bConfigurationValue
    d.push_back(0);    // iConfiguration
    d.push_back(0x80); // bus powered
    // The field counts in units of 2 mA.
    d.push_back(50);   // 100 mA
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

bytes device_descriptor(const chip &c)
{
    bytes d{USB_DT_DEVICE_SIZE, USB_DT_DEVICE};
    put16(d, 0x0200);
    d.push_back(c.device_class);
    d.push_back(0);
    d.push_back(0);
    d.push_back(64); // gadgetfs puts in the controller's own
    put16(d, c.vendor);
    put16(d, c.product);
    put16(d, c.release);
    // These three indices must agree with string_descriptor, which picks the text by the same
    // numbers.
    d.push_back(1); // iManufacturer
    d.push_back(2); // iProduct
    d.push_back(3); // iSerialNumber
    d.push_back(1); // one configuration
    return d;
}

// dummy_hcd's endpoint of that kind: the first free one of its fixed
// bulk and interrupt endpoints.
std::string dummy_endpoint(const endpoint &e, int &ins_used, int &outs_used, int &ints_used)
{
    static const char *const ins[] = {"ep1in-bulk", "ep6in-bulk", "ep11in-bulk"};
    static const char *const outs[] = {"ep2out-bulk", "ep7out-bulk", "ep12out-bulk"};
    static const char *const ints[] = {"ep5in-int", "ep10in-int", "ep15in-int"};
    // The caller's counters start at zero and carry over from one endpoint to the next, so a chip
    // may have at most three endpoints of each kind. The cp2105 row gets ep1in, ep2out, ep6in and
    // ep7out, in that order.
    if (e.attributes == interrupt)
        return ints[ints_used++];
    return (e.address & USB_DIR_IN) ? ins[ins_used++] : outs[outs_used++];
}

} // namespace

bool gadgetfs_plug(model &m)
{
    // The descriptors written to the controller's file bind gadgetfs to
    // it: the host sees the device arrive.
    make_dir("/dev/gadget");
    // EBUSY is accepted: gadgetfs is then mounted already.
    if (mount("gadgetfs", "/dev/gadget", "gadgetfs", 0, nullptr) != 0 && errno != EBUSY) {
        note("error mount gadgetfs: %s", std::strerror(errno));
        return false;
    }
    m.ep0 = open("/dev/gadget/dummy_udc", O_RDWR | O_CLOEXEC);
    if (m.ep0 < 0) {
        note("error open dummy_udc: %s", std::strerror(errno));
        return false;
    }
    // gadgetfs expects a zero 32-bit tag, then the configuration, then the device descriptor, all
    // in a single write.
    bytes setup{0, 0, 0, 0};
    const bytes config = config_descriptor(m.c), device = device_descriptor(m.c);
    setup.insert(setup.end(), config.begin(), config.end());
    setup.insert(setup.end(), device.begin(), device.end());
    write_all(m.ep0, setup, "dummy_udc");
    return true;
}

bytes string_descriptor(const chip &c, uint8_t index)
{
    if (index == 0)
        return {4, USB_DT_STRING, 0x09, 0x04}; // US English
    const std::string s = index == 1   ? c.manufacturer
                          : index == 2 ? c.product_name
                                       : "ZELMU" + std::to_string(c.product);
    // Each character takes two bytes after the two-byte header, so "FTDI" gives a length of 10.
    // The length is one byte, which limits a string to 126 characters.
    bytes d{static_cast<uint8_t>(2 + 2 * s.size()), USB_DT_STRING};
    for (char ch : s)
        put16(d, static_cast<uint8_t>(ch));
    return d;
}

void gadgetfs_configure(model &m)
{
    // A host may set the configuration more than once; a repeat must not open the endpoints and
    // start the ports again.
    if (m.configured)
        return;
    m.configured = true;
    int ins_used = 0, outs_used = 0, ints_used = 0;
    std::size_t next_port = 0;
    for (const interface_desc &i : m.c.interfaces) {
        for (const endpoint &e : i.endpoints) {
            const std::string file = "/dev/gadget/" + dummy_endpoint(e, ins_used, outs_used, ints_used);
            const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
            // An endpoint file is configured by a single write: tag 1 in four bytes, then the full
            // speed descriptor.
            bytes config{1, 0, 0, 0};
            const bytes d = endpoint_descriptor(e);
            config.insert(config.end(), d.begin(), d.end());
            if (fd < 0 || write(fd, config.data(), config.size()) != static_cast<ssize_t>(config.size())) {
                note("error endpoint %s: %s", file.c_str(), std::strerror(errno));
                continue;
            }
            if (e.attributes == bulk && (e.address & USB_DIR_IN) == 0) {
                // Ports are handed out in the order of the bulk OUT endpoints; at() throws if the
                // chip's row has more of these than ports.
                port &p = *m.ports.at(next_port++);
                start_port(m, p, fd, e.packet);
            } else if (e.attributes == bulk && m.opt.loopback) {
                // The one port's bulk IN: the echo of a loopback.
                start_echo(m, *m.ports.at(0), fd, e.packet);
            }
        }
    }
}
