// SPDX-License-Identifier: MIT
// The bound on a USB chip's tail against a simulated adapter: the kernel's
// queue (the generic usb-serial FIFO with its two transfers, or cdc-acm's
// write buffers counted whole), a chip that takes a packet only while its
// buffer has room for it, and its UART, whose clock may run slow. zelmu's
// way of feeding the driver (one packet at a time, the next once at most
// one is queued) and of looking at the queue drive it. The bound must
// never be earlier than the last stop bit, for any buffer, and not much
// later.

#include "tail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <string>

namespace {

struct adapter_case {
    std::string name;
    long buffer;         // the chip's transmit buffer
    long packet;         // its bulk OUT packet: zelmu's piece
    long transfer;       // the generic driver's largest transfer; 0 for cdc-acm
    double clock = 1;    // the UART's rate against 1200 baud
    int bits = 10;       // a character's bits
    double cts_from = 0; // CTS held low from this time...
    double cts_to = 0;   // ...to this one
};

struct outcome {
    double last_stop_bit; // when the frame's last byte had left the UART
    double bound;         // when the bound said it had
    double wire;          // the frame's time on a line that never paused
};

constexpr double dt = 0.0005;
constexpr long acm_buffers = 16, acm_packets_per_buffer = 20;

outcome simulate(const adapter_case &c, long frame)
{
    // A busy machine's looks: 10 to 40 ms apart, in an order that repeats.
    long looks = 0;
    auto late = [&looks] { return 0.010 + 0.030 * static_cast<double>(looks++ * 37 % 100) / 100; };

    std::deque<long> transfers; // in flight, oldest first: bytes not yet taken by the chip
    std::deque<long> sizes;     // their sizes
    long fifo = 0, in_flight = 0;
    long held = 0;           // bytes in the chip
    double next_bit_out = 0; // when the UART has sent its current character
    double last_out = 0;
    long written = 0;
    const long unit = c.transfer == 0 ? acm_packets_per_buffer * c.packet : 0;

    // The generic driver starts a transfer from its FIFO whenever one of
    // its two is free.
    auto start = [&] {
        while (c.transfer > 0 && fifo > 0 && transfers.size() < 2) {
            const long n = std::min(fifo, c.transfer);
            fifo -= n;
            transfers.push_back(n);
            sizes.push_back(n);
        }
    };
    auto queue = [&] {
        return c.transfer > 0 ? fifo + in_flight : static_cast<long>(transfers.size()) * unit;
    };

    chip_tail tail;
    tail.begin(0, c.bits, unit);
    double next_look = 0;
    for (long step = 0; step < static_cast<long>(600 / dt); ++step) {
        const double t = static_cast<double>(step) * dt;
        const bool cts_low = t >= c.cts_from && t < c.cts_to;
        // The chip takes a packet of the oldest transfer where it fits; a
        // transfer completes once all its packets are taken.
        while (!transfers.empty()) {
            const long p = std::min(transfers.front(), c.packet);
            if (held + p > c.buffer)
                break;
            held += p;
            transfers.front() -= p;
            if (transfers.front() == 0) {
                transfers.pop_front();
                sizes.pop_front();
                start();
            }
        }
        in_flight = std::accumulate(sizes.begin(), sizes.end(), 0L);
        // The UART sends while it holds bytes and CTS lets it.
        if (t >= next_bit_out && held > 0 && !cts_low) {
            // Back to back with the character before where it was busy.
            --held;
            next_bit_out = std::max(next_bit_out, t - dt) + c.bits / (1200 * c.clock);
            last_out = next_bit_out;
        }
        if (t < next_look)
            continue;
        next_look = t + late();
        // zelmu: the next piece once at most one is queued, a look after
        // each write and at each wake-up.
        if (written < frame && tail.busy_pieces(queue(), c.packet) <= 1 &&
            (c.transfer > 0 || static_cast<long>(transfers.size()) < acm_buffers)) {
            const long n = std::min(c.packet, frame - written);
            written += n;
            tail.wrote(n);
            if (c.transfer > 0) {
                fifo += n;
                start();
            } else {
                transfers.push_back(n);
                sizes.push_back(n);
            }
        }
        tail.look(t, written, queue(), cts_low);
        if (written == frame && queue() == 0 && t >= tail.left_by(written))
            return {last_out, tail.left_by(written), static_cast<double>(frame * c.bits) / 1200};
    }
    ADD_FAILURE() << "the simulation did not end";
    return {};
}

class tail_bound : public testing::TestWithParam<adapter_case> {};

TEST_P(tail_bound, is_never_early_and_late_by_little_more_than_the_margin)
{
    const adapter_case &c = GetParam();
    for (long frame : {3L, 600L, 4096L}) {
        SCOPED_TRACE(frame);
        const outcome o = simulate(c, frame);
        const double held = c.cts_to - c.cts_from;
        EXPECT_GE(o.bound, o.last_stop_bit);
        // 3 % of the frame's time on the line, a step larger than the
        // chip's buffer, the looks' lateness, one character, the CTS hold.
        const double step = static_cast<double>(std::max(0L, c.packet - c.buffer)) * c.bits / 1200;
        EXPECT_LE(o.bound - o.last_stop_bit, 0.035 * o.wire + step + 0.1 + held) << o.bound;
    }
}

INSTANTIATE_TEST_SUITE_P(
    adapters, tail_bound,
    testing::Values(adapter_case{"ch341_32", 32, 32, 32}, adapter_case{"ch341_1024", 1024, 32, 32},
                    adapter_case{"ch341_4096", 4096, 32, 32}, adapter_case{"pl2303_64", 64, 64, 256},
                    adapter_case{"pl2303_1024", 1024, 64, 256}, adapter_case{"pl2303_4096", 4096, 64, 256},
                    adapter_case{"acm_64", 64, 64, 0}, adapter_case{"acm_1024", 1024, 64, 0},
                    adapter_case{"acm_4096", 4096, 64, 0},
                    // A UART 2 % slow, at 1176 baud.
                    adapter_case{"ch341_slow", 4096, 32, 32, 0.98},
                    adapter_case{"acm_slow", 4096, 64, 0, 0.98},
                    // Two stop bits.
                    adapter_case{"pl2303_two_stop_bits", 1024, 64, 256, 1, 11},
                    // The far end holds CTS low for 3 s while the chip is full.
                    adapter_case{"ch341_cts_held", 4096, 32, 32, 1, 10, 1.0, 4.0}),
    [](const testing::TestParamInfo<adapter_case> &i) { return i.param.name; });

} // namespace
