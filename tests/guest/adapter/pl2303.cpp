// SPDX-License-Identifier: MIT
// PL2303 of the HX family (pl2303 driver). The line settings and DTR/RTS
// are class requests as on a CDC device (0x20 sets the line coding, 0x21
// reads it, 0x22 sets the control lines); vendor requests read (0x01, IN)
// and write (0x01, OUT) registers: register 0's high bits are the flow
// control (0x60 RTS/CTS), registers 8 and 9 reset the data pipes.
//
// The modem lines reach the driver only as notifications on the interrupt
// endpoint: ten bytes, the ninth the UART state (0x01 carrier detect, 0x02
// DSR, 0x80 CTS).
//
// The device descriptor's bcdUSB is the gadget framework's 2.00, not the
// HX's 1.10: with bcdDevice 3.00 and an answer to the status register read
// the driver takes the chip for a TA, which speaks the HX protocol. The
// speed is then given directly, or as 12 MHz * 32 / (mantissa *
// 2^exponent) with the 0x80 flag in the top byte.
#include "chips.h"

#include "line_coding.h"
#include "usb.h"

#include <mutex>

namespace {

double pl2303_baud(const bytes &b)
{
    if (b.size() < 4 || (b[3] & 0x80) == 0)
        return le32(b, 0);
    const unsigned mantissa = b[0] | (b[1] & 0x07) << 8;
    const unsigned exponent = (b[2] & 1) | (b[1] >> 4 & 0x0e);
    return mantissa == 0 ? 0 : 12e6 * 32 / mantissa / (1u << exponent);
}

} // namespace

answer pl2303_control(model &m, const request &r)
{
    port &p = *m.ports[0];
    const std::lock_guard<std::mutex> hold(p.lock);
    const uint8_t type = r.type & USB_TYPE_MASK;
    if (type == USB_TYPE_CLASS && r.code == 0x20) {
        uart_setting s = line_coding(r.data);
        s.baud = pl2303_baud(r.data);
        note("req line %.1f %d%c%d", s.baud, s.data, s.parity, s.stop);
        p.set_line(s);
        return done;
    }
    if (type == USB_TYPE_CLASS && r.code == 0x21)
        return {true, line_coding(p.line)};
    if (type == USB_TYPE_CLASS && r.code == 0x22) {
        note("req control %04x", r.value);
        p.set_modem((r.value & 1) != 0, (r.value & 2) != 0);
        return done;
    }
    if (type == USB_TYPE_CLASS && r.code == 0x23)
        return done; // break
    if (type == USB_TYPE_VENDOR && r.code == 0x01 && r.in()) {
        // Registers read back as written; 0x8080 is the status register
        // the driver reads to tell a TA from an HXN, 0x8383 and 0x8484 the
        // start-up sequence's.
        const uint8_t reg = r.value & 0x7f;
        return {true,
                {(r.value & 0xff00) == 0 || (r.value & 0xff00) == 0x8000 ? m.pl2303_reg[reg] : uint8_t{0}}};
    }
    if (type == USB_TYPE_VENDOR && r.code == 0x01) {
        const uint8_t reg = r.value & 0x7f;
        note("req write %04x %04x", r.value, r.index);
        if (r.value < 0x80)
            m.pl2303_reg[reg] = static_cast<uint8_t>(r.index);
        if (r.value == 0) {
            p.cts_flow = (r.index & 0xf0) == 0x60 || (r.index & 0xf0) == 0x40;
            p.changed.notify_all();
        } else if (r.value == 8 || r.value == 9) {
            // The open's pipe resets. The HX family resets its upstream
            // pipe here (what the chip received); its transmit buffer stays.
            note("port 0 pipe reset %u", r.value);
        }
        return done;
    }
    note("req unknown %02x %02x %04x %04x %u", r.type, r.code, r.value, r.index, r.length);
    return r.in() ? stall : done;
}

bytes pl2303_status(const port &p)
{
    bytes b(10);
    b[8] = static_cast<uint8_t>(0x01 | 0x02 | (p.cts ? 0x80 : 0));
    return b;
}
