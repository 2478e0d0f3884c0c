// SPDX-License-Identifier: MIT
// CP2102 and CP2105 (cp210x driver). Requests to the interface, each port
// its own: 0x00 enables the UART, 0x1e sets the speed (32 bits, in baud),
// 0x03 the data format, 0x07 DTR and RTS, 0x08 reads the modem status,
// 0x13 and 0x14 write and read the flow control block, 0x10 reads the
// communication status with the out-queue count, 0x12 purges. A vendor
// request to the device (0xff) reads the part number and firmware version.
#include "chips.h"

#include "usb.h"

#include <algorithm>
#include <mutex>

answer cp210x_control(model &m, const request &r)
{
    if ((r.type & USB_TYPE_MASK) != USB_TYPE_VENDOR)
        return stall;
    if ((r.type & USB_RECIP_MASK) == USB_RECIP_DEVICE) {
        if (r.code == 0xff && r.value == 0x370b)
            return {true, {m.c.product == 0xea70 ? uint8_t{0x05} : uint8_t{0x02}, 0x00}};
        if (r.code == 0xff && r.value == 0x000e)
            return {true, {1, 0, 0}};
        note("req unknown %02x %02x %04x %04x %u", r.type, r.code, r.value, r.index, r.length);
        return stall;
    }
    if (r.index >= m.ports.size())
        return stall;
    port &p = *m.ports[r.index];
    const std::lock_guard<std::mutex> hold(p.lock);
    switch (r.code) {
    case 0x00:
        note("port %d req enable %u", p.index, r.value);
        return done;
    case 0x1e: {
        uart_setting s = p.line;
        s.baud = le32(r.data, 0);
        note("port %d req baud %u", p.index, le32(r.data, 0));
        p.set_line(s);
        return done;
    }
    case 0x03: {
        static const char parities[] = "NOEMS";
        uart_setting s = p.line;
        note("port %d req line %04x", p.index, r.value);
        s.data = (r.value >> 8) & 0x0f;
        s.parity = parities[std::min((r.value >> 4) & 0x0f, 4)];
        s.stop = (r.value & 0x0f) == 2 ? 2 : 1;
        p.set_line(s);
        return done;
    }
    case 0x07: {
        note("port %d req modem %04x", p.index, r.value);
        const bool dtr = (r.value & 0x100) ? (r.value & 1) != 0 : p.dtr;
        const bool rts = (r.value & 0x200) ? (r.value & 2) != 0 : p.rts;
        p.set_modem(dtr, rts);
        return done;
    }
    case 0x08:
        return {true,
                {static_cast<uint8_t>((p.dtr ? 0x01 : 0) | (p.rts ? 0x02 : 0) | (p.cts ? 0x10 : 0) | 0x20 |
                                      0x80)}};
    case 0x13: {
        // ulControlHandshake: DTR in bits 0-1 (1 on), CTS handshake in bit 3;
        // ulFlowReplace: RTS in bits 6-7 (1 on, 2 flow control).
        const uint32_t hs = le32(r.data, 0), replace = le32(r.data, 4);
        note("port %d req flow %08x %08x", p.index, hs, replace);
        m.cp210x_flow[p.index] = r.data;
        p.cts_flow = (hs & 0x08) != 0;
        p.set_modem((hs & 3) == 1, ((replace >> 6) & 3) != 0);
        p.changed.notify_all();
        return done;
    }
    case 0x14: {
        bytes b = m.cp210x_flow[p.index];
        b.resize(16);
        return {true, b};
    }
    case 0x10: {
        // ulErrors, ulHoldReasons (bit 0: waiting for CTS), ulAmountInInQueue,
        // ulAmountInOutQueue, then three bytes. The byte in the shift
        // register still counts.
        bytes b;
        const bool held = p.cts_flow && !p.cts && !p.buffer.empty();
        put32(b, 0);
        put32(b, held ? 1 : 0);
        put32(b, 0);
        put32(b, static_cast<uint32_t>(p.buffer.size() + (now() < p.sending_until ? 1 : 0)));
        b.insert(b.end(), {0, 0, 0});
        return {true, b};
    }
    case 0x12:
        note("port %d req purge %04x", p.index, r.value);
        // Bit 0 or bit 2 clears the transmit queue.
        if (r.value & 0x05)
            p.purge("purge");
        return done;
    default:
        note("port %d req other %02x %02x %04x %u", p.index, r.type, r.code, r.value, r.length);
        return r.in() ? stall : done;
    }
}
