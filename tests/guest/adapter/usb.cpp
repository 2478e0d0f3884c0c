// SPDX-License-Identifier: MIT
#include "usb.h"

#include "gadgetfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Packs little-endian fields into descriptors, writes setup files and answers control requests on
// ep0. The setup helpers end the process with status 2 on failure, while a failed ep0 step is only
// logged, so the device keeps running. answer_request takes any OUT data first, then picks an
// answer, then finishes the request through ep0_step according to its direction.
uint32_t le32(const bytes &b, std::size_t at)
{
    // The cast keeps a top byte of 0x80 or more out of int's sign bit. For example, 80 25 00 00
    // gives 0x2580, which is 9600.
    return b.size() < at + 4
               ? 0
               : b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void put16(bytes &b, uint16_t v)
{
    b.push_back(v & 0xff);
    b.push_back(v >> 8);
}

void put32(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bytes endpoint_descriptor(const endpoint &e)
{
    bytes d{USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, e.address, e.attributes};
    // The packet size goes low byte first: 512 is appended as 00 02.
    put16(d, e.packet);
    d.push_back(e.interval);
    return d;
}

bytes interface_descriptor(const interface_desc &i, uint8_t number)
{
    return {USB_DT_INTERFACE_SIZE,
            USB_DT_INTERFACE,
            number,
            0,
            static_cast<uint8_t>(i.endpoints.size()),
            i.cls,
            i.subclass,
            i.protocol,
            0};
}

void write_all(int fd, const bytes &b, const std::string &what)
{
    // A short count ends the program as an error does; the rest is not retried.
    if (write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) {
        note("error %s: %s", what.c_str(), std::strerror(errno));
        std::exit(2);
    }
}

void write_text(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        note("error %s: %s", path.c_str(), std::strerror(errno));
        std::exit(2);
    }
    write_all(fd, bytes(text.begin(), text.end()), path);
    close(fd);
}

void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        note("error mkdir %s: %s", path.c_str(), std::strerror(errno));
        std::exit(2);
    }
}

std::string hex(unsigned v)
{
    char text[16];
    // Four digits are a minimum: 0x403 becomes 0x0403, while a wider value keeps all its digits.
    std::snprintf(text, sizeof text, "0x%04x", v);
    return text;
}

namespace {

// One step of a control request on ep0: its data, its answer or its
// status stage, or a stall.
ssize_t ep0_step(model &m, bool reading, void *data, std::size_t size, const request &r)
{
    // reading is the direction of the file call, not of the request: the opposite call to the one
    // a request expects is how a stall is made.
    const ssize_t n = reading ? read(m.ep0, data, size) : write(m.ep0, data, size);
    if (n < 0 && errno != EL2HLT) // EL2HLT: the stall asked for
        note("error ep0 %s for %02x %02x: %s", reading ? "read" : "write", r.type, r.code,
             std::strerror(errno));
    return n;
}

} // namespace

void answer_request(model &m, const usb_ctrlrequest &setup)
{
    request r{setup.bRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength, {}};
    if (!r.in() && r.length > 0) {
        r.data.resize(r.length);
        const ssize_t n = ep0_step(m, true, r.data.data(), r.data.size(), r);
        // A failed read leaves the data empty, and the request is still answered.
        r.data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    // FunctionFS answers the standard requests itself; gadgetfs leaves the
    // strings and the configuration to the program.
    answer a = stall;
    if ((r.type & USB_TYPE_MASK) != USB_TYPE_STANDARD) {
        // Class and vendor requests go to the chip; a standard one that matches no branch here
        // keeps the stall.
        a = m.c.control(m, r);
    } else if (r.code == USB_REQ_GET_DESCRIPTOR && (r.value >> 8) == USB_DT_STRING) {
        // The value's high byte is the descriptor type and its low byte the index: 0x0302 asks for
        // string 2.
        a = {true, string_descriptor(m.c, r.value & 0xff)};
    } else if (r.code == USB_REQ_SET_CONFIGURATION || r.code == USB_REQ_SET_INTERFACE) {
        a = done;
        if (r.code == USB_REQ_SET_CONFIGURATION && r.value != 0)
            gadgetfs_configure(m);
    }
    // An OUT request with data enters neither branch, as the read above was its last step.
    if (r.in()) {
        if (!a.ok) {
            ep0_step(m, true, nullptr, 0, r); // a read on an IN request stalls it
            return;
        }
        // The host may ask for less than there is: 18 bytes against a length of 8 send 8, and a
        // shorter answer is not padded.
        a.in.resize(std::min<std::size_t>(a.in.size(), r.length));
        ep0_step(m, false, a.in.data(), a.in.size(), r);
    } else if (r.length == 0) {
        if (a.ok)
            ep0_step(m, true, nullptr, 0, r); // the status stage
        else
            ep0_step(m, false, nullptr, 0, r); // a write on an OUT request stalls it
    }
}
