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
// A queue may count whole write buffers (cdc-acm's, by the table), busy
// ones times their size, not bytes; but each write() of at most a buffer's
// size fills one buffer and they complete in order, so with the pieces
// recorded, the accepted bytes are all but the last busy pieces.
//
// With hardware flow control the far end may hold the chip (CTS low), and
// then no time bound is true: the time CTS was seen low does not count as
// the line's.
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
    void look(double t, long written, long queued, bool cts_low);

    // The pieces still in the driver's queue, by its count.
    long busy_pieces(long queued, long piece) const;

    // By when the last of written bytes has left the chip, as the looks so
    // far bound it; the frame's begin for none.
    double left_by(long written) const;

    // How long CTS has been low without a break, as of the last look.
    double held_for() const { return cts_low_since_ < 0 ? 0 : last_t_ - cts_low_since_; }

  private:
    static constexpr std::size_t kept = 64; // more than cdc-acm's 16 buffers
    double char_seconds_ = 0;               // of the slowest line the chip may have
    long unit_ = 0;
    double began_ = 0;
    double last_t_ = 0;
    long accepted_ = 0; // A of the last look
    double worst_ = 0;  // max over the looks of s_(k+1) - A(s_k) character times
    bool any_ = false;  // worst_ holds a look
    double held_ = 0;   // seconds CTS was seen low
    double cts_low_since_ = -1;
    long pieces_[kept] = {};
    std::size_t written_pieces_ = 0;
};
