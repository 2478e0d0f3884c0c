// SPDX-License-Identifier: MIT
// When a frame's tail has left a USB chip that cannot be asked.
//
// Principles of operation
//
// Below the driver's queue a USB-serial chip has a transmit buffer of its
// own, whose size no maker of these chips publishes. Where the driver can
// ask the chip whether it is empty tcdrain() waits for that; where it
// cannot (the table of drivers in adapter.cpp says which), zelmu bounds the
// time the last byte leaves from the times at which the chip took the
// bytes. Sampled at s_k, the bytes written less those still queued, A(s_k),
// are bytes the chip had taken by then, and a UART sends at most one
// character a character time c, so the tail of a frame of F bytes has left
// by
//
//     max over k of  s_(k+1) + (F - A(s_k)) c
//
// plus one character, for any buffer size. c is the chip's own character
// time, fitted from the steps of A where the chip held its packets back
// (its buffer full), with an uncertainty never under 0.3 %; until a fit
// spans 2 s, and where none can be made, c is counted 3 % slow.
//
// What it guarantees: the bound is never early for a chip that sends back
// to back once its buffer has been full, takes a packet once it has room,
// keeps its clock within 0.3 % through the frame, and a host that gives a
// transfer back within the USB retry interval; it is late by the sampling
// and by a step of A larger than the chip's buffer, which is why the frame
// goes to the driver one packet at a time. Time that CTS held the chip is
// not counted as the line's. The derivation, what each assumption is for
// and what breaks it: docs/design.md, "USB adapters and the tail's bound".
#pragma once

#include <cstddef>

class chip_tail {
  public:
    // A new frame at time t, the chip empty; bits: a character's bits on
    // the line (start, 8 data, the stop bits). unit: the bytes one count of
    // the driver's queue stands for, 0 where it counts bytes.
    void begin(double t, int bits, long unit);

    // A write() of n bytes that the driver took whole.
    void wrote(long n);

    // A look at the line at time t: written bytes taken by the driver in
    // all, queued still in its queue (TIOCOUTQ), CTS held low.
    void look(double t, long written, long queued, bool cts_low) { look(t, t, written, queued, cts_low); }
    // The same, where the queue was read after before and before t.
    void look(double before, double t, long written, long queued, bool cts_low);

    // The pieces still in the driver's queue, by its count.
    long busy_pieces(long queued, long piece) const;

    // By when the last of written bytes has left the chip, as the looks so
    // far bound it; the frame's begin for none.
    double left_by(long written) const;

    // How long CTS has been low without a break, as of the last look.
    double held_for() const { return cts_low_since_ < 0 ? 0 : last_t_ - cts_low_since_; }

  private:
    // A window of steps the chip held back, and the bounds its pairs put
    // on the character time.
    struct step {
        double lo, hi; // it came after lo and by hi
        long count;    // A after it
    };
    struct fit {
        double span = 0;     // seconds from its first step to its last
        double longest = 0;  // the character time's upper bound
        double shortest = 0; // and its lower one
        double char_time() const;
        // Spans the window's least time.
        bool seen() const;
    };
    // A term of the bound: bytes from count on were taken by t, counted
    // without the time CTS was low before it.
    struct term {
        long count;
        double t;
    };

    void took(long count, double t, long queued);
    void restart();
    // The fit whose rate the bound counts: the longest window's, or none.
    const fit *chosen() const;
    // The character time the bound counts: the chosen fit's, or the
    // margin's.
    double char_time() const;

    static constexpr std::size_t kept = 64;  // more than cdc-acm's 16 buffers
    static constexpr std::size_t most = 640; // steps of a frame: 4 KB in pieces of 8
    double char_seconds_ = 0;                // of the slowest line the chip may have
    long unit_ = 0;
    double began_ = 0;
    double last_t_ = 0;
    double last_before_ = 0; // when the last look's reading began
    long accepted_ = 0;      // A of the last look
    double worst_ = 0;       // max over the looks of s_(k+1) - A(s_k) character times
    bool any_ = false;       // worst_ holds a look
    double held_ = 0;        // seconds CTS was seen low
    double cts_low_since_ = -1;
    long pieces_[kept] = {};
    std::size_t written_pieces_ = 0;
    long packet_ = 1; // the largest piece written: a whole packet

    term terms_[most] = {};
    std::size_t terms_kept_ = 0;
    bool too_many_ = false;  // terms_ overflowed: the margin's worst_ stands
    bool paused_ = false;    // a window's bounds crossed: the margin stands
    double offered_at_ = -1; // the first look since the last step with bytes queued
    double stepped_at_ = -1; // the look that saw the last step
    step window_[most] = {};
    std::size_t steps_ = 0;
    fit current_; // of the window's steps
    fit longest_; // of the longest window that ended
};
