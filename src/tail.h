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
// bytes. A UART sends at most one character a character time, so once
// the chip has taken byte j at time a_j, the frame's last byte has left by
// a_j + (F - j) character times, F the frame's bytes: the departure of a
// queue served at the line's rate, for any buffer size.
//
// The driver's queue tells when bytes were taken. Sampled at s_k, the
// bytes written less those still queued, A(s_k), is a lower bound on what
// the chip had accepted by then: a USB transfer completes only once the
// chip has acknowledged all its packets. A byte j >= A(s_k) was therefore
// taken after s_k, and by s_(k+1) if j < A(s_(k+1)), so the tail has left by
//
//     max over k of  s_(k+1) + (F - A(s_k)) character times
//
// plus one character. It is exact up to the sampling when the chip's buffer
// is full, the usual case at 1200 baud, and never early. A step of A (a
// USB transfer) larger than the chip's buffer makes it late by the
// difference, so the frame goes to the driver in pieces of one packet.
//
// The character time. Nothing tells the chip's clock in advance, so the
// bound first counts the line 3 % slow (the margin). That costs 3 % of the
// whole frame where the chip runs at its nominal speed, the largest term
// being the first: F character times from the first byte the chip took.
// Where the frame fills the chip's buffer the clock can be measured. A
// full chip takes the next packet only once its UART has freed room for
// it, so the room for the bytes up to a count a frees at
//
//     r(a) = T + a c,    c the chip's own character time,
//
// as long as the UART sends back to back. A chip cannot tell a packet's
// length before it has taken it, and may wait for room for a whole one
// also for a short one (the frame's header, its last piece): only steps of
// whole packets (the largest piece written) lie on this line, and only
// they are fitted. A step of A to a_i, between a look whose reading came
// after lo_i and one whose reading came before hi_i, happened in
// (lo_i, hi_i], and r(a_i) <= hi_i: the chip had room. The oldest bytes
// queued are in flight: the generic usb-serial driver hands its FIFO to a
// transfer whenever one is free, cdc-acm sends each write at once, and
// transfers complete in order. So where a look at least R before lo_i found
// bytes queued, and A did not move until the step, the step's transfer had
// waited at the host since then; R is the USB retry interval, within which
// the host hands the chip a waiting packet once it has room and gives the
// transfer back. The room then came after lo_i - R: the chip held the
// transfer back, the queue did not fall although the line could have taken
// it. Two steps i < j of a window of such steps bound the clock:
//
//     (lo_j - R - hi_i) / (a_j - a_i)  <=  c  <=  (hi_j - lo_i + R) / (a_j - a_i)
//
// The fit is the middle of the tightest of these bounds over the window's
// pairs, its uncertainty half their distance and never less than 0.3 % of
// the fit. Once a window spans 2 s, the fit plus its uncertainty is the
// character time of every term of the frame's bound, also those from
// before the window: the chip has one clock. A fit slower than the margin
// is used as measured. A window ends where a step came without the chip
// holding it back (the buffer had room: the count then follows zelmu's
// writes, not the line), where CTS was seen low, and where the chip took
// nothing for twice the time its next bytes take at the margin's rate (a
// stall); the next window starts afresh, and the longest one counts. Where
// no window was seen (a frame the buffer holds), the margin stays. Where a
// window's bounds cross (the lower above the upper), the line paused
// between two looks unseen (CTS low and up again between them), and what
// the chip held through the pause leaves later than any rate tells: the
// pairs across the pause still bound the clock from above, not from below,
// and the bound counts the upper bound 3 % slower, never faster than the
// margin, which covers a pause of up to 3 % of the rest of the frame. The
// margin there is also what carries a chip that takes its packets late:
// a step taken late looks like room that came late, which makes even the
// upper bound too fast, and its bounds cross as well.
//
// What the measured rate assumes: that the chip sends back to back once its
// buffer has been full, that it takes a packet as soon as it has room for
// it, and that its clock does not drift within a frame. Gaps between
// characters (shorter than a character) make the fit slower, and the bound
// later, never earlier. What breaks it: a clock that slows down within the
// frame (once the chip has taken the last packet the looks see nothing, and
// its buffer leaves at whatever rate the UART then has), a chip that frees
// room in blocks larger than a packet (its steps lie off the line by up to
// a block, which the window's length divides), and a host slower than R to
// give back a transfer; the 0.3 % covers such errors up to 0.3 % of the
// window's time, 6 ms over 2 s, and a clock that slows by up to 0.3 % after
// the last step, more than a full-speed USB device's clock may (0.25 %). A
// clock that speeds up makes the bound later, not earlier.
//
// A queue may count whole write buffers (cdc-acm's, by the table), busy
// ones times their size, not bytes; but each write() of at most a buffer's
// size fills one buffer and they complete in order, so with the pieces
// recorded, the accepted bytes are all but the last busy pieces.
//
// With hardware flow control the far end may hold the chip (CTS low), and
// then no time bound is true: the time CTS was seen low does not count as
// the line's. It is added to the bound once, and taken out of the terms
// from looks after it, whose times hold it already.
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
