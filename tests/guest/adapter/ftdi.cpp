// SPDX-License-Identifier: MIT
// FT232R (ftdi_sio driver). Vendor requests to the device: 0x00 resets (0)
// or purges the receive (1) or the transmit (2) buffer, 0x01 sets DTR and
// RTS (a mask in the high byte says which), 0x02 sets the flow control (the
// high byte of wIndex: 1 RTS/CTS), 0x03 the speed as a divisor of 3 MHz in
// eighths, 0x04 the data format, 0x05 reads the modem and line status, 0x09
// and 0x0a set and read the latency timer, 0x90 reads the EEPROM.
#include "chips.h"

#include <algorithm>
#include <mutex>

namespace {

double ftdi_baud(uint16_t value, uint16_t index)
{
    // Fraction codes of bits 14-16 in eighths: 0, 4, 2, 1, 3, 5, 6, 7.
    static const int eighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    const uint32_t divisor = value | (static_cast<uint32_t>(index & 1) << 16);
    const int whole = static_cast<int>(divisor & 0x3fff), frac = eighths[(divisor >> 14) & 7];
    if (divisor == 0)
        return 3e6;
    if (divisor == 1)
        return 2e6;
    return 3e6 * 8 / (whole * 8 + frac);
}

} // namespace

answer ftdi_control(model &m, const request &r)
{
    port &p = *m.ports[0];
    if ((r.type & USB_TYPE_MASK) != USB_TYPE_VENDOR)
        return stall;
    const std::lock_guard<std::mutex> hold(p.lock);
    switch (r.code) {
    case 0x00:
        note("req reset %u", r.value);
        // 0 resets the chip, which empties both buffers; 2 the transmit one.
        if (r.value == 0 || r.value == 2)
            p.purge(r.value == 0 ? "reset" : "purge tx");
        return done;
    case 0x01: {
        note("req modem %04x", r.value);
        const bool dtr = (r.value & 0x100) ? (r.value & 1) != 0 : p.dtr;
        const bool rts = (r.value & 0x200) ? (r.value & 2) != 0 : p.rts;
        p.set_modem(dtr, rts);
        return done;
    }
    case 0x02:
        note("req flow %04x", r.index);
        p.cts_flow = (r.index >> 8) & 1;
        p.changed.notify_all();
        return done;
    case 0x03: {
        note("req baud %04x %04x", r.value, r.index);
        uart_setting s = p.line;
        s.baud = ftdi_baud(r.value, r.index);
        p.set_line(s);
        return done;
    }
    case 0x04: {
        note("req data %04x", r.value);
        static const char parities[] = "NOEMS";
        uart_setting s = p.line;
        s.data = r.value & 0xff;
        s.parity = parities[std::min((r.value >> 8) & 7, 4)];
        s.stop = ((r.value >> 11) & 3) == 2 ? 2 : 1;
        p.set_line(s);
        return done;
    }
    case 0x05: {
        // The modem status (bit 4 CTS, 5 DSR, 7 carrier detect; the low
        // bits read 1) and the line status: 0x20 the buffer empty, 0x40
        // the transmitter empty, buffer and shift register.
        const uint8_t modem = static_cast<uint8_t>(0x01 | (p.cts ? 0x10 : 0) | 0x20 | 0x80);
        const uint8_t line = static_cast<uint8_t>((p.buffer.empty() ? 0x20 : 0) | (p.empty() ? 0x40 : 0));
        return {true, {modem, line}};
    }
    case 0x09:
        // The latency timer in milliseconds: how long the chip holds what
        // it received before it sends a packet that is not full.
        p.rx_timer = (r.value & 0xff) / 1000.0;
        note("port %d latency %u ms", p.index, r.value & 0xff);
        return done;
    case 0x0a:
        return {true, {16}};
    case 0x90:
        return {true, {0xff, 0xff}};
    default:
        note("req unknown %02x %02x %04x %04x %u", r.type, r.code, r.value, r.index, r.length);
        return r.in() ? stall : done;
    }
}
