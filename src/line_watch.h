// SPDX-License-Identifier: MIT
// The line's clock: character times, waits that signals cannot shorten,
// the tick that interrupts blocked calls, and the watch for progress.
//
// Principles of operation
//
// Taken is not sent. At 1200 baud a character takes 8.3 ms, so a 4 KB frame
// stays in the driver's transmit queue for over half a minute after write()
// has returned. A line on which nothing leaves (CTS held low on a
// flow-controlled port, a cable that is not there) would block a write, a
// drain or a TCSAFLUSH for ever. So while such a call may block, a tick of
// zelmu's own interrupts it every 100 ms, and zelmu looks whether the
// driver's queue (TIOCOUTQ) has fallen or the driver has taken more bytes
// since the last look; a line that shows no progress for 10 s has stalled.
//
// The tick is a POSIX timer on a real-time signal, so that it neither takes
// over nor cancels an alarm() that the caller set (an ITIMER_REAL survives
// exec). Each port makes its own at its open and deletes it at its close;
// it is armed by a line_watch for the call it guards, and by a ticking
// guard where a call must only be cut short.
#pragma once

#include "working_line.h"

#include <atomic>

// Seconds on CLOCK_MONOTONIC.
double now();

// Waits for the given time, however many signals come in between.
void wait_for(double seconds);

// Sleeps for one tick, or until a signal comes.
void tick_sleep();

// Sleeps for a tenth of a tick, or until a signal comes.
void look_sleep();

// A port's tick: its own timer on the tick's signal, made at the port's
// open and deleted at its close.
class tick_timer {
  public:
    tick_timer() = default;
    ~tick_timer() { stop(); }
    tick_timer(const tick_timer &) = delete;
    tick_timer &operator=(const tick_timer &) = delete;

    // Makes the timer, and the signal's handler; false where the system
    // gives none (timer_create fails with EAGAIN where RLIMIT_SIGPENDING is
    // spent). Without a tick a stalled line would hang zelmu for ever, so a
    // port that has none must not be opened.
    bool start();
    // Deletes the timer, if it was made.
    void stop();

  private:
    friend class ticking;
    void arm(bool on) const;

    timer_t timer_{};
    bool made_ = false;
};

// Arms a port's tick for as long as it lives: a call that blocks meanwhile
// returns within 100 ms (a write with what it took, a drain or tcsetattr
// with EINTR). A tick that was never made arms nothing.
class ticking {
  public:
    explicit ticking(const tick_timer &t);
    ~ticking();
    ticking(const ticking &) = delete;
    ticking &operator=(const ticking &) = delete;

  private:
    const tick_timer &tick_;
};

// Bytes still in the driver's queue of fd; 0 for a device that has none (a
// non-terminal such as /dev/null, where TIOCOUTQ gives ENOTTY). -1 when
// the port was hung up: what was queued is lost.
long queued(int fd);

// Watches the line of fd while a call on it may block, with the port's tick
// armed. written counts the bytes written on the descriptor: what the
// driver took.
class line_watch {
  public:
    line_watch(int fd, const std::atomic<long> &written, const tick_timer &t);
    line_watch(const line_watch &) = delete;
    line_watch &operator=(const line_watch &) = delete;

    // Whether the line still moves. Progress is any fall of the queue since
    // the last look, or any growth of what the driver took: some drivers
    // count their queue in whole buffers that rise and fall by a kilobyte.
    bool moves();

  private:
    ticking tick_;
    int fd_;
    const std::atomic<long> &written_;
    long last_queued_;
    long last_written_;
    double moved_at_; // when the line last showed progress, or the watch began
};
