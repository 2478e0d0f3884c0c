// SPDX-License-Identifier: MIT
// zelmu-adapter's model of a chip: the types all its modules share.
//
// Principles of operation
//
// zelmu-adapter is a USB-serial adapter chip, played inside a test guest on
// the dummy_hcd controller so that the kernel's own driver (ch341, pl2303,
// cp210x, ftdi_sio, cdc-acm) binds to it and zelmu talks to that driver
// exactly as to a real adapter. What a real chip does with the bytes, the
// model does in a way that can be watched:
//
//   - it takes a bulk OUT packet only while its transmit buffer has room
//     for a whole one, so the driver's queue backs up behind a full chip;
//   - its UART lets one byte at a time leave at the speed the driver
//     programmed, and logs each with its time, so quiet gaps on the wire
//     can be measured and a byte sent at the wrong speed shows: a byte that
//     leaves while the UART is not at 1200 baud, 8 data bits, no parity is
//     counted as garbled, not delivered;
//   - it decodes and logs each request the driver makes (speed from the
//     divisor, data bits, parity, stop bits, DTR and RTS, purges, resets)
//     and purges its buffer where the chip's reset request does;
//   - it answers the driver's questions about its buffer (the FTDI modem
//     status's TEMT bit, the CP210x out-queue count) from the buffer;
//   - it reports its modem lines the chip's way, and can hold CTS low (for
//     good or for a while), take no data at all (a stall) or disconnect
//     (an unplug);
//   - its UART's clock can run off the programmed rate, as a chip's
//     divisor or crystal may, and drift while it runs;
//   - it can stray from the chip that takes a packet the moment it has
//     room: take its packets late and then in a burst, or free its room a
//     few bytes at a time.
//
// The model is a FunctionFS function in a configfs gadget rather than a
// gadgetfs device. gadgetfs takes the data of a request from the host
// before the program has read the request: the host's request is then
// over, and a next one sent at once overwrites that data, as the cp210x
// driver's many requests with data do. FunctionFS holds the host's request
// until the program has read its data. With FUNCTIONFS_ALL_CTRL_RECIP it
// also passes on the vendor requests addressed to the device, which is how
// these chips take their settings.
//
// FunctionFS takes no class descriptors, though, and the cdc-acm driver
// binds only an interface that has them: the CDC-ACM device is a gadgetfs
// one. Its only request with data is SET_LINE_CODING; the model's ep0
// thread runs at a real-time priority, so that on the guest's one CPU it
// reads that data before the driver can send its next request.
//
// The model runs until SIGTERM, then lets its buffer empty (for at most
// 10 s), writes its totals and leaves, which unplugs it.
//
// Each chip family answers its driver's control requests in a file of its
// own (ch340.cpp, ftdi.cpp, ...); the table of chips (chips.h) gives each
// chip its descriptors, its buffer and its family's handler.
#pragma once

#include "log.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <linux/usb/ch9.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <vector>

using bytes = std::vector<uint8_t>;

// Puts the calling thread at a real-time priority. The guest has one CPU:
// a thread woken by the bus then runs before the driver's side goes on.
inline void real_time(int priority)
{
    sched_param rt{};
    rt.sched_priority = priority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) != 0)
        note("error real-time priority %d", priority);
}

// Leaves the signals (SIGTERM, SIGUSR1) to the main thread: one that
// broke into a bulk read might lose the packet it was taking.
inline void no_signals()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// The threads' priorities: the bulk reader highest, so that a packet the
// host has handed over is in the buffer before the next control request
// asks whether the buffer is empty; then the UART, for its timing; then
// ep0, so that the data of a gadgetfs request is read before the driver
// sends the next one.
constexpr int reader_priority = 30, uart_priority = 20, ep0_priority = 10;

// What the UART is set to send.
struct uart_setting {
    double baud = 9600;
    int data = 8;
    char parity = 'N';
    int stop = 1;

    // 1200 baud within the one per cent a receiver's sampling forgives:
    // the CH340's nearest divisor gives 1201.9. Judged by what the driver
    // programmed, not by the UART's own clock (--baud-error): a receiver
    // forgives a clock a few per cent off, and the point of a slow clock
    // is to see that the whole frame still leaves before the restore.
    bool working() const { return std::fabs(baud - 1200) <= 12 && data == 8 && parity == 'N'; }
    double char_seconds() const { return (1 + data + (parity == 'N' ? 0 : 1) + stop) / baud; }
};

struct options {
    std::size_t buffer = 0;
    bool purge_on_init = false;
    bool cts_low = false;
    double cts_low_for = 0; // CTS low for so many seconds, then up
    long cts_low_after = 1; // ... once the chip has taken so many bytes
    double baud_error = 0;  // the UART's clock off by so many per cent
    double drift = 0;       // ... and changing by so many per cent a minute
    // Once full, the chip takes its next packet late: 10 to 40 ms after
    // it has room for it (more than half the times), now and then 100 ms,
    // and then the packets it has room for one after another, a burst.
    bool late = false;
    std::size_t room_block = 1; // the UART frees room so many bytes at a time
    bool stall = false;
    long unplug_at = -1;
    // The wire from TXD to RXD: what leaves the UART comes back on the
    // bulk IN endpoint, each byte rx_delay after its end on the wire, in
    // packets of rx_packet data bytes (0: the endpoint's), each sent once
    // full or rx_timer after its first byte was ready (<0: the chip's own).
    bool loopback = false;
    double rx_delay = 0.002;
    std::size_t rx_packet = 0;
    double rx_timer = -1;
    // The UART stops for pause_for seconds once it has sent pause_after
    // bytes, its buffer full: a chip that does not send back to back.
    double pause_for = 0;
    long pause_after = 0;
};

// One serial port of the chip: its buffer, its UART and its modem lines.
// The bulk OUT reader fills the buffer, the UART thread empties it, the
// control requests change the settings; one lock covers it all (port.h
// has the threads).
struct port {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<uint8_t> buffer;
    std::size_t capacity = 0;
    std::size_t unfreed = 0; // bytes sent whose room is not free yet (--room-block)
    uart_setting line;
    bool dtr = false, rts = false;
    bool cts_flow = false; // the chip holds its output while CTS is low
    bool cts = true;
    double cts_up_at = 0;     // where CTS is low for a while: when it rises
    double clock = 1;         // the UART's real rate over the programmed one
    double drift = 0;         // its change a second, from began on
    double began = 0;         // when the model started: the drift counts from then
    bool take = true;         // takes bulk OUT packets at all
    double sending_until = 0; // the byte in the shift register leaves then
    long delivered = 0, garbled = 0, purged = 0, taken = 0;
    std::size_t most_held = 0; // the most bytes the chip held, its UART's included
    // The loopback's received bytes, each with the time it is ready to go
    // back: the chip's own UART receives them, at its own setting.
    std::deque<std::pair<double, uint8_t>> echo;
    double rx_timer = 0; // FTDI: its latency timer, which the driver sets
    int dtr_rises = 0;
    double dtr_rose = 0;
    int index = 0;

    bool empty() const { return buffer.empty() && now() >= sending_until; }

    // Whether a packet of size bytes fits in what the buffer has free.
    bool room_for(std::size_t size) const { return buffer.size() + unfreed + size <= capacity; }

    // The UART's rate over the programmed one at time t.
    double clock_at(double t) const { return clock * (1 + drift * (t - began)); }

    void purge(const char *why)
    {
        note("port %d purge %zu %s", index, buffer.size(), why);
        purged += static_cast<long>(buffer.size());
        buffer.clear();
        changed.notify_all();
    }

    void set_line(const uart_setting &s)
    {
        line = s;
        note("port %d line %.1f %d%c%d", index, s.baud, s.data, s.parity, s.stop);
    }

    void set_modem(bool new_dtr, bool new_rts)
    {
        if (new_dtr && !dtr) {
            ++dtr_rises;
            dtr_rose = now();
        }
        dtr = new_dtr;
        rts = new_rts;
        note("port %d dtr %d rts %d", index, dtr ? 1 : 0, rts ? 1 : 0);
    }
};

// A control request as FunctionFS hands it over: the setup packet and, for
// a request from the host with data, that data.
struct request {
    uint8_t type, code;
    uint16_t value, index, length;
    bytes data;
    bool in() const { return (type & USB_DIR_IN) != 0; }
};

// What a chip answers: for a request to the host, the bytes; for one from
// it, nothing. Stalls a request the chip does not know.
struct answer {
    bool ok;
    bytes in;
};
inline const answer stall{false, {}};
inline const answer done{true, {}};

struct model;
using control_handler = answer (*)(model &, const request &);
// The notification a chip sends on its interrupt endpoint for its port's
// modem lines.
using status_packet = bytes (*)(const port &);

// An endpoint of one of the chip's interfaces. The controller gives it its
// address; this one only tells the endpoints apart.
struct endpoint {
    uint8_t address, attributes;
    uint16_t packet;
    uint8_t interval;
};
// The transfer types of the chips' endpoints.
constexpr uint8_t bulk = USB_ENDPOINT_XFER_BULK, interrupt = USB_ENDPOINT_XFER_INT;

struct interface_desc {
    uint8_t cls, subclass, protocol;
    std::vector<endpoint> endpoints;
    bytes class_descriptors = {}; // before the endpoints
};

// A chip the model can play: a row of the table (chips.h).
//
// zelmu-emu's chip (tools/emulator/chip.h) is another program's; cppcheck,
// which reads all the sources as one, would take the two for one.
// cppcheck-suppress ctuOneDefinitionRuleViolation
struct chip {
    const char *name;
    uint16_t vendor, product, release;
    uint8_t device_class;
    std::size_t buffer; // the transmit buffer assumed (tests/guest/README.md)
    std::vector<interface_desc> interfaces;
    int ports;
    control_handler control;
    const char *manufacturer, *product_name;
    status_packet status; // nullptr: the model sends no notifications
    // The receive side: the bytes of line status before the data in each
    // bulk IN packet (FTDI's two), and how long a packet that is not full
    // waits for more (assumed; FTDI's is its latency timer).
    std::size_t rx_status = 0;
    double rx_timer = 0;
};

// The chip being played: its ports, its ep0, and what its family's
// handler keeps from one request to the next.
struct model {
    const chip &c;
    options opt;
    std::vector<port *> ports;
    std::atomic<bool> quit{false};
    int ep0 = -1;
    uint8_t ch341_lcr = 0xc3;
    bytes cp210x_flow[2] = {bytes(16), bytes(16)};
    uint8_t pl2303_reg[128] = {};
    bool configured = false; // gadgetfs: the endpoints are set up

    model(const chip &ch, const options &o) : c(ch), opt(o) {}
};
