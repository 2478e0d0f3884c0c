// SPDX-License-Identifier: MIT
// A CDC-ACM device (cdc-acm driver, bound by its class): class requests to
// the interface, 0x20 sets the line coding, 0x21 reads it, 0x22 sets DTR
// and RTS, 0x23 sends a break. What the device does with the line coding
// is its firmware's: this one applies it at once to what it still holds.
//
// The usual two interfaces: the control interface with its class
// descriptors and notification endpoint, the data interface with the bulk
// endpoints.
#include "chips.h"

#include "line_coding.h"

#include <mutex>

// The signature is every family's control_handler: cppcheck, which does
// not see the table from here, would have m a reference to const.
// cppcheck-suppress constParameter
answer acm_control(model &m, const request &r)
{
    port &p = *m.ports[0];
    const std::lock_guard<std::mutex> hold(p.lock);
    if ((r.type & USB_TYPE_MASK) != USB_TYPE_CLASS)
        return stall;
    switch (r.code) {
    case 0x20: {
        const uart_setting s = line_coding(r.data);
        note("req line %.1f %d%c%d", s.baud, s.data, s.parity, s.stop);
        p.set_line(s);
        return done;
    }
    case 0x21:
        return {true, line_coding(p.line)};
    case 0x22:
        note("req control %04x", r.value);
        p.set_modem((r.value & 1) != 0, (r.value & 2) != 0);
        return done;
    case 0x23:
        return done;
    default:
        note("req unknown %02x %02x %04x %04x %u", r.type, r.code, r.value, r.index, r.length);
        return r.in() ? stall : done;
    }
}
