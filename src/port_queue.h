// SPDX-License-Identifier: MIT
// The port's way out: what its driver's queue holds, and when a frame has
// left the chip below it.
//
// Principles of operation
//
// Before each close and before the restore, zelmu waits for the frame to
// leave: the last close of a serial port waits for its queue for at most
// the port's closing_wait and then throws the rest away, and TCSAFLUSH
// waits for it without any limit. The line's watch (line_watch.h) ends a
// wait on a line that does not move. Once the driver's queue is empty,
// what its chip still holds depends on the driver (adapter.h): where the
// driver asks the chip, tcdrain() waits for it; where it cannot, the wait
// lasts until the bound on the chip's tail (tail.h) has passed, from looks
// at the queue, taken while the frame is written and while it drains.
#pragma once

#include "adapter.h"
#include "line_watch.h"
#include "tail.h"

#include <atomic>

class port_queue {
  public:
    // The queue of a port just opened on fd, with its adapter and the
    // port's tick, which its waits arm: nothing has been written on the
    // descriptor yet.
    void opened(int fd, const adapter &a, const tick_timer &t);

    // A frame begins on an empty chip, on a line whose character is bits
    // long; flow: the port keeps hardware flow control (CRTSCTS).
    void begin(int bits, bool flow);

    // The driver took n bytes of one write() whole.
    void wrote(long n);

    // Whether a drain or a TCSAFLUSH can block: bytes wait in the driver's
    // queue, or there is hardware below the tty whose FIFO or buffer the
    // drain waits for. Only then is the tick armed for it.
    bool may_wait() const;

    // Looks at the line for the tail's bound: the queue, and CTS where the
    // port keeps hardware flow control. False when the port was hung up.
    bool look();

    // The frame's pieces still in the driver's queue, by its count.
    long busy_pieces() const;

    // Waits until the frame has left the driver's queue and, where the
    // driver cannot ask its chip, until the bound on the chip's tail has
    // passed. False when the line stalled or was hung up.
    bool drain();

    // Bytes written on this descriptor: what the driver took. Atomic, so
    // that a program may watch it from a thread of its own while a frame
    // is written (zelmu-port's loopback reads its echo so).
    const std::atomic<long> &written() const { return written_; }
    const adapter &port_adapter() const { return adapter_; }
    const chip_tail &tail() const { return tail_; }

  private:
    bool drain_driver();
    bool wait_for_tail(double emptied_at);

    int fd_ = -1;
    const tick_timer *tick_ = nullptr;
    adapter adapter_;
    std::atomic<long> written_ = 0;
    chip_tail tail_;
    bool flow_ = false;
    bool cts_reported_ = false; // CTS was seen high since the frame began
};
