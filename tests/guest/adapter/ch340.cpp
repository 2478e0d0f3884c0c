// SPDX-License-Identifier: MIT
// CH340 (ch341 driver). Vendor requests to the device: 0x5f reads the
// version, 0xa1 initialises (resets) the UART, 0x9a writes two registers
// at once (wValue names them, wIndex holds the two values), 0x95 reads
// two, 0xa4 sets the modem lines inverted. The speed is
// 48 MHz / (2^(12 - 3 ps - fact) * div), with ps and fact in the
// prescaler register 0x12 and 256 - div in the divisor register 0x13.
#include "chips.h"

#include <mutex>

namespace {

uart_setting ch340_lcr(uint8_t lcr, double baud)
{
    uart_setting s;
    s.baud = baud;
    s.data = 5 + (lcr & 0x03);
    s.parity = (lcr & 0x08) == 0   ? 'N'
               : (lcr & 0x20) != 0 ? ((lcr & 0x10) ? 'S' : 'M')
               : (lcr & 0x10)      ? 'E'
                                   : 'O';
    s.stop = (lcr & 0x04) ? 2 : 1;
    return s;
}

// One register of a 0x9a write. The driver writes the prescaler and the
// divisor as one pair, which ch340_control decodes; the line control
// register alone.
void ch340_write_register(model &m, port &p, uint8_t reg, uint8_t value)
{
    if (reg == 0x18) {
        m.ch341_lcr = value;
        p.set_line(ch340_lcr(value, p.line.baud));
    } else if (reg != 0x25) { // 0x25: the older chips' second line register, zero here
        note("port 0 register %02x = %02x", reg, value);
    }
}

} // namespace

answer ch340_control(model &m, const request &r)
{
    port &p = *m.ports[0];
    if ((r.type & USB_TYPE_MASK) != USB_TYPE_VENDOR)
        return stall;
    const std::lock_guard<std::mutex> hold(p.lock);
    switch (r.code) {
    case 0x5f:
        note("req version");
        return {true, {0x31, 0x00}};
    case 0xa1:
        note("req serial-init %04x %04x", r.value, r.index);
        p.purge("serial init");
        return done;
    case 0x9a: {
        // Two registers at once: the prescaler and the divisor together
        // give the speed.
        const uint8_t reg1 = r.value & 0xff, reg2 = r.value >> 8;
        const uint8_t val1 = r.index & 0xff, val2 = r.index >> 8;
        note("req write %02x=%02x %02x=%02x", reg1, val1, reg2, val2);
        if (reg1 == 0x12 && reg2 == 0x13) {
            const int ps = val1 & 0x03, fact = (val1 >> 2) & 1;
            const double baud = 48e6 / (static_cast<double>(1 << (12 - 3 * ps - fact)) * (0x100 - val2));
            if (m.opt.purge_on_init)
                p.purge("speed rewritten");
            p.set_line(ch340_lcr(m.ch341_lcr, baud));
        } else {
            ch340_write_register(m, p, reg1, val1);
            ch340_write_register(m, p, reg2, val2);
        }
        return done;
    }
    case 0x95:
        note("req read %04x", r.value);
        if (r.value == 0x0706) {
            // The modem status, inverted: a bit clear is a line up.
            const uint8_t up = static_cast<uint8_t>((p.cts ? 0x01 : 0) | 0x02 | 0x08);
            return {true, {static_cast<uint8_t>(~up), 0xee}};
        }
        return {true, {0x00, 0x00}};
    case 0xa4: {
        const uint8_t control = static_cast<uint8_t>(~r.value);
        note("req modem %02x", control);
        p.set_modem((control & 0x20) != 0, (control & 0x40) != 0);
        return done;
    }
    default:
        note("req unknown %02x %02x %04x %04x %u", r.type, r.code, r.value, r.index, r.length);
        return stall;
    }
}
