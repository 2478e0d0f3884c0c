// SPDX-License-Identifier: MIT
// The bound on a USB chip's tail against a simulated adapter: the kernel's
// queue (the generic usb-serial FIFO with its two transfers, or cdc-acm's
// write buffers counted whole), a chip that takes a packet only while its
// buffer has room for it, in the bus's 1 ms frames, and its UART, whose
// clock may run slow or fast. zelmu's way of feeding the driver (one packet
// at a time, the next once at most one is queued) and of looking at the
// queue, on a busy machine, drive it. The bound must never be earlier than
// the last stop bit, for any buffer, and not much later: where the frame
// kept the chip's buffer full for 2 s, the bound counts the chip's own rate
// as measured and is late by at most 0.3 % of the frame's time and 0.1 s;
// elsewhere it counts the line 3 % slow. The same chips also stray from
// that model (a clock that drifts or steps, packets taken late, room freed
// a few bytes at a time, transfers given back in bursts), where the bound
// must still never be early.

#include "tail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace {

// How late zelmu's looks come on a busy machine: 10 ms apart plus up to
// 30 ms of scheduling, in an order that repeats; or late by the whole 30 ms
// in the first or the second half of the frame and on time in the other
// (the load of a build that starts or ends), which tilts a fit of the
// accepted count against time.
enum class load { scattered, busy_first, busy_last };

// How a real chip and host stray from the model, each alone or together:
// a clock that drifts or steps within the frame, a chip that takes its
// packets late and then in bursts, frees its room a few bytes at a time,
// and a host that gives finished transfers back in bursts. What varies is
// drawn from a seeded generator: the same run every time.
struct straying {
    double drift = 0;    // the clock's change a minute (-0.05: 5 % slower each minute)
    double step_at = 0;  // from this time...
    double step = 0;     // ...the clock changes by this much (-0.02: 2 % slower)
    bool late = false;   // once full, packets taken 10 to 40 ms after there is room, now and then 100 ms
    long room_block = 1; // the bytes the UART frees room in at a time
    double bursts = 0;   // finished transfers given back together, every 0.5 to 1 times this
};

struct adapter_case {
    std::string name;
    long buffer;          // the chip's transmit buffer
    long packet;          // its bulk OUT packet: zelmu's piece
    long transfer;        // the generic driver's largest transfer; 0 for cdc-acm
    double clock = 1;     // the UART's rate against 1200 baud
    int bits = 10;        // a character's bits
    double cts_from = 0;  // CTS held low from this time...
    double cts_to = 0;    // ...to this one
    bool cts_seen = true; // whether zelmu's looks see it low
    straying stray = {};
};

struct outcome {
    double last_stop_bit; // when the frame's last byte had left the UART
    double bound;         // when the bound said it had
    double wire;          // the frame's time on a line at 1200 baud that never paused
    double own_wire;      // the same at the chip's own rate
    double full;          // the longest time the chip held back a packet without a break
};

constexpr double dt = 0.0005;
constexpr long header = 3;
constexpr long acm_buffers = 16, acm_packets_per_buffer = 20;

outcome simulate(const adapter_case &c, long frame, load how)
{
    const double wire = static_cast<double>(frame * c.bits) / 1200;
    long looks = 0;
    // The time to the next look, and how long a look's reading of the
    // queue may have been held up before and after it.
    auto late = [&](double t) {
        const auto k = looks++;
        switch (how) {
        case load::busy_first:
            return t < wire / 2 ? 0.040 : 0.010;
        case load::busy_last:
            return t < wire / 2 ? 0.010 : 0.040;
        case load::scattered:
            break;
        }
        return 0.010 + 0.030 * static_cast<double>(k * 37 % 100) / 100;
    };
    auto held_up_before = [&] { return how == load::scattered && looks % 11 == 0 ? 0.015 : 0.0; };
    auto held_up_after = [&] { return how == load::scattered && looks % 7 == 0 ? 0.020 : 0.0; };

    const straying &st = c.stray;
    std::uint32_t seed = 12345;
    auto draw = [&](long n) { // 0 to n - 1
        seed = seed * 1103515245 + 12345;
        return static_cast<long>((seed >> 16) % static_cast<std::uint32_t>(n));
    };
    auto clock = [&](double t) {
        return c.clock * (1 + st.drift * t / 60) * (st.step != 0 && t >= st.step_at ? 1 + st.step : 1);
    };
    double ready_at = -1;     // a late chip takes its next packets from then on
    long unfreed = 0;         // bytes sent whose room the chip has not freed yet
    double give_back_at = -1; // a bursty host gives back what is done then

    std::deque<long> transfers; // in flight, oldest first: bytes not yet taken by the chip
    std::deque<long> sizes;     // their sizes
    long fifo = 0, in_flight = 0;
    long held = 0;           // bytes in the chip
    double next_bit_out = 0; // when the UART has sent its current character
    double last_out = 0;
    long written = 0;
    const long unit = c.transfer == 0 ? acm_packets_per_buffer * c.packet : 0;
    double refusing_since = -1, refused_at = -1, full = 0;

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
    double next_look = 0, bound = -1;
    for (long step = 0; step < static_cast<long>(600 / dt); ++step) {
        const double t = static_cast<double>(step) * dt;
        const bool cts_low = t >= c.cts_from && t < c.cts_to;
        // In each 1 ms frame of the bus the chip takes a packet of the
        // oldest transfer where a whole packet of its endpoint fits, short
        // or not (it cannot know the length before taking it), and refuses
        // it where it does not; a transfer completes once all its packets
        // are taken.
        // A host that gives transfers back in bursts holds the ones the
        // chip has taken whole (they stay queued) until its next burst.
        auto give_back = [&] {
            while (!transfers.empty() && transfers.front() == 0) {
                transfers.pop_front();
                sizes.pop_front();
                start();
            }
        };
        if (st.bursts > 0 && t >= give_back_at) {
            give_back();
            give_back_at = t + st.bursts * static_cast<double>(50 + draw(51)) / 100;
        }
        for (std::size_t i = 0; step % 2 == 0 && i < transfers.size();) {
            if (transfers[i] == 0) {
                ++i;
                continue;
            }
            const long p = std::min(transfers[i], c.packet);
            if (held + unfreed + c.packet > c.buffer) {
                if (refused_at < 0 || t - refused_at > 0.1)
                    refusing_since = t;
                refused_at = t;
                full = std::max(full, refused_at - refusing_since);
                ready_at = -1;
                break;
            }
            if (st.late && ready_at < 0) {
                const long d = draw(100);
                ready_at = t + (d < 5 ? 0.100 : d < 60 ? 0.010 + 0.001 * static_cast<double>(draw(31)) : 0);
            }
            if (t < ready_at)
                break;
            held += p;
            transfers[i] -= p;
            if (st.bursts == 0)
                give_back();
        }
        in_flight = std::accumulate(sizes.begin(), sizes.end(), 0L);
        // The UART sends while it holds bytes and CTS lets it.
        if (t >= next_bit_out && held > 0 && !cts_low) {
            // Back to back with the character before where it was busy.
            --held;
            if (++unfreed >= st.room_block)
                unfreed = 0;
            next_bit_out = std::max(next_bit_out, t - dt) + c.bits / (1200 * clock(t));
            last_out = next_bit_out;
        }
        if (t < next_look)
            continue;
        next_look = t + late(t);
        // zelmu: a look at each wake-up, then the next piece once at most
        // one is queued, with a look after each write.
        auto look = [&] {
            tail.look(t - held_up_before(), t + held_up_after(), written, queue(), cts_low && c.cts_seen);
        };
        look();
        while (written < frame && tail.busy_pieces(queue(), c.packet) <= 1 &&
               (c.transfer > 0 || static_cast<long>(transfers.size()) < acm_buffers)) {
            // The frame's header is a write of its own.
            const long n =
                written < header ? std::min(header, frame) - written : std::min(c.packet, frame - written);
            written += n;
            tail.wrote(n);
            if (c.transfer > 0) {
                fifo += n;
                start();
            } else {
                transfers.push_back(n);
                sizes.push_back(n);
            }
            in_flight = std::accumulate(sizes.begin(), sizes.end(), 0L);
            look();
        }
        // The bound said the tail had left: let the chip send what it
        // still holds, to tell when the last stop bit truly went.
        if (bound < 0 && written == frame && queue() == 0 && t >= tail.left_by(written))
            bound = tail.left_by(written);
        if (bound >= 0 && held == 0 && t >= last_out)
            return {last_out, bound, wire, wire / c.clock, full};
    }
    ADD_FAILURE() << "the simulation did not end";
    return {};
}

// Never early. Where the chip held back for 2 s (a window of at least 2 s
// within it, a few looks less), late by at most the measured rate's
// uncertainty in the frame's own time, and 0.1 s: 0.3 %, or where the
// window is short the looks' error at both its ends (40 ms each) over its
// time. Elsewhere late by the margin's 3 % and 0.5 % more of the frame's
// time at 1200 baud, less what the chip is slower, and 0.1 s; where the line
// paused unseen, 3.5 % of the frame's own time and 0.1 s. Both also a
// step larger than the chip's buffer, and where CTS held the chip, the
// looks either side of the hold.
void expect_bound(const adapter_case &c, long frame)
{
    for (load how : {load::scattered, load::busy_first, load::busy_last}) {
        SCOPED_TRACE("frame " + std::to_string(frame) + ", load " + std::to_string(static_cast<int>(how)));
        const outcome o = simulate(c, frame, how);
        const double held = c.cts_to - c.cts_from;
        const double step = static_cast<double>(std::max(0L, c.packet - c.buffer)) * c.bits / 1200;
        EXPECT_GE(o.bound, o.last_stop_bit) << "early";
        // A pause the looks did not see leaves the chip's clock 3 % slower.
        const double late = !c.cts_seen     ? 0.035 * o.own_wire + 0.1
                            : o.full >= 2.2 ? std::max(0.003, 0.08 / o.full) * o.own_wire + 0.1
                                            : (0.035 + c.clock - 1) * o.wire + 0.1;
        EXPECT_LE(o.bound - o.last_stop_bit, late + step + (held > 0 ? 0.1 : 0))
            << "the chip held back for " << o.full << " s";
    }
}

class tail_bound : public testing::TestWithParam<adapter_case> {};

// A chip slower than the margin is carried only where the frame fills its
// buffer (by the measured rate, or by the bound's later terms): behind a
// buffer the frame does not fill, no rate can be seen.
bool carried(const adapter_case &c, long frame)
{
    return c.clock >= 0.97 || frame == 3 || frame >= c.buffer + 300;
}

TEST_P(tail_bound, is_never_early_and_late_by_little_more_than_the_margin)
{
    for (long frame : {3L, 291L, 603L, 4099L})
        if (carried(GetParam(), frame))
            expect_bound(GetParam(), frame);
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
                    adapter_case{"ch341_cts_held", 4096, 32, 32, 1, 10, 1.0, 4.0},
                    // The same in the middle of the measured window of a
                    // 4 KB frame, and for 0.3 s, less than the time the chip
                    // takes a packet in.
                    adapter_case{"ch341_256_cts_held_in_window", 256, 32, 32, 1, 10, 12.0, 15.0},
                    adapter_case{"pl2303_256_cts_held_briefly", 256, 64, 256, 1, 10, 12.0, 12.3},
                    adapter_case{"acm_256_cts_held_in_window", 256, 64, 0, 1, 10, 12.0, 15.0},
                    // A pause the looks do not see: CTS low and up again
                    // between two of them, a host late to give a transfer
                    // back. The window's bounds cross over it.
                    adapter_case{"ch341_256_unseen_pause", 256, 32, 32, 1, 10, 12.0, 12.2, false},
                    adapter_case{"pl2303_256_unseen_pause", 256, 64, 256, 1, 10, 12.0, 12.5, false},
                    adapter_case{"acm_256_unseen_pause", 256, 64, 0, 1, 10, 12.0, 12.5, false},
                    // The same behind a UART 4 % slow, past the margin.
                    adapter_case{"ch341_256_slow_unseen_pause", 256, 32, 32, 0.96, 10, 12.0, 12.2, false},
                    adapter_case{"pl2303_256_slow_unseen_pause", 256, 64, 256, 0.96, 10, 12.0, 12.5, false},
                    adapter_case{"acm_256_slow_unseen_pause", 256, 64, 0, 0.96, 10, 12.0, 12.5, false}),
    [](const testing::TestParamInfo<adapter_case> &i) { return i.param.name; });

// The chip's own rate, 0.95 to 1.02 of 1200 baud, behind each driver and
// buffer (0: one packet), where it is carried.
struct driver {
    const char *name;
    long packet, transfer;
};

using rate_param = std::tuple<driver, long, int>;

adapter_case chip(const rate_param &p)
{
    const auto &[d, buffer, percent] = p;
    const long held = buffer > 0 ? buffer : d.packet;
    return {std::string(d.name) + "_" + std::to_string(held) + "_at_" + std::to_string(percent), held,
            d.packet, d.transfer, percent / 100.0};
}

class tail_at_rate : public testing::TestWithParam<rate_param> {};

TEST_P(tail_at_rate, is_never_early_and_late_by_little_more_than_the_rate_s_uncertainty)
{
    const adapter_case c = chip(GetParam());
    for (long frame : {3L, 291L, 603L, 4099L})
        if (carried(c, frame))
            expect_bound(c, frame);
}

INSTANTIATE_TEST_SUITE_P(chips, tail_at_rate,
                         testing::Combine(testing::Values(driver{"ch341", 32, 32}, driver{"pl2303", 64, 256},
                                                          driver{"acm", 64, 0}),
                                          testing::Values(0L, 256L, 1024L, 4096L),
                                          testing::Values(95, 96, 98, 100, 101, 102)),
                         [](const testing::TestParamInfo<rate_param> &i) { return chip(i.param).name; });

// Chips and hosts that stray from the model, at the buffer of a row, behind
// each driver. The clock's steps and drift that the bound must carry are
// those of a clock within a full-speed USB device's 0.25 % (a crystal, or
// an oscillator trimmed to the bus's frames) and far beyond; what a 0.25 %
// step in the last buffer's time costs, the measured rate's least
// uncertainty covers, and only it.
struct straying_case {
    std::string name;
    long buffer;
    straying stray;
};

void PrintTo(const straying_case &r, std::ostream *os)
{
    *os << r.name;
}

class tail_straying : public testing::TestWithParam<straying_case> {};

// Never early; late by at most 5 % of the frame's time and 0.2 s. The
// seconds beyond the last stop bit are printed, and kept in the test's
// record, for docs/performance.md.
TEST_P(tail_straying, is_never_early)
{
    const straying_case &r = GetParam();
    double least = 1e9, most = -1e9;
    for (const driver &d : {driver{"ch341", 32, 32}, driver{"pl2303", 64, 256}, driver{"acm", 64, 0}}) {
        adapter_case c{r.name + "_" + d.name, r.buffer, d.packet, d.transfer};
        c.stray = r.stray;
        for (long frame : {603L, 1500L, 4099L})
            for (load how : {load::scattered, load::busy_first, load::busy_last}) {
                SCOPED_TRACE(std::string(d.name) + ", frame " + std::to_string(frame) + ", load " +
                             std::to_string(static_cast<int>(how)));
                const outcome o = simulate(c, frame, how);
                const double beyond = o.bound - o.last_stop_bit;
                EXPECT_GE(beyond, 0) << "early";
                EXPECT_LE(beyond, 0.05 * o.wire + 0.2);
                least = std::min(least, beyond);
                most = std::max(most, beyond);
            }
    }
    RecordProperty("least_beyond", std::to_string(least));
    RecordProperty("most_beyond", std::to_string(most));
    std::printf("%s: %.3f to %.3f s beyond the last stop bit\n", r.name.c_str(), least, most);
}

INSTANTIATE_TEST_SUITE_P(
    strays, tail_straying,
    testing::Values(
        // A clock that drifts: slower or faster by so much each minute.
        straying_case{"slowing_2_a_minute", 1024, straying{.drift = -0.02}},
        straying_case{"slowing_6_a_minute", 256, straying{.drift = -0.06}},
        straying_case{"speeding_6_a_minute", 1024, straying{.drift = 0.06}},
        // A clock that steps within the frame. 0.25 % and 0.5 % slower at
        // 25 s, as the last 1024 bytes go out of a 4 KB frame, and 2 %
        // at 10 s on a 256-byte buffer: without its least uncertainty the
        // measured rate ends each of them early.
        straying_case{"step_025_slower_at_25s", 1024, straying{.step_at = 25, .step = -0.0025}},
        straying_case{"step_05_slower_at_25s", 1024, straying{.step_at = 25, .step = -0.005}},
        straying_case{"step_2_slower_at_10s", 256, straying{.step_at = 10, .step = -0.02}},
        straying_case{"step_2_faster_at_5s", 1024, straying{.step_at = 5, .step = 0.02}},
        // Packets taken late, room freed a few bytes at a time, transfers
        // given back in bursts.
        straying_case{"packets_taken_late", 1024, straying{.late = true}},
        straying_case{"room_freed_4_at_a_time", 256, straying{.room_block = 4}},
        straying_case{"room_freed_16_at_a_time", 1024, straying{.room_block = 16}},
        straying_case{"given_back_in_10ms_bursts", 256, straying{.bursts = 0.010}},
        straying_case{"given_back_in_10ms_bursts_1024", 1024, straying{.bursts = 0.010}},
        // All of them at once.
        straying_case{"all_at_once", 256,
                      straying{.drift = -0.005, .late = true, .room_block = 4, .bursts = 0.010}},
        straying_case{"all_at_once_1024", 1024,
                      straying{.drift = -0.005, .late = true, .room_block = 4, .bursts = 0.010}},
        straying_case{"all_at_once_slowing_6_a_minute", 256,
                      straying{.drift = -0.06, .late = true, .room_block = 8, .bursts = 0.010}},
        straying_case{
            "all_at_once_step_025_slower_at_25s", 1024,
            straying{.step_at = 25, .step = -0.0025, .late = true, .room_block = 4, .bursts = 0.010}},
        // The adapter guests' straying CH340 and CDC-ACM device
        // (tests/guest/README.md): packets taken late and a clock 2 % a
        // minute slower, at the CH340's 256 bytes with room freed 4 at a
        // time, and at one packet.
        straying_case{"late_drifting", 256, straying{.drift = -0.02, .late = true, .room_block = 4}},
        straying_case{"late_drifting_64", 64, straying{.drift = -0.02, .late = true}}),
    [](const testing::TestParamInfo<straying_case> &i) { return i.param.name; });

} // namespace
