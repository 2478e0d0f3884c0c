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
// exec). The ports take it at their open and give it back at their close;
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

// Takes the tick for one more holder, an open port: its timer and its
// handler are made with the first; false where the system gives none
// (timer_create fails with EAGAIN where RLIMIT_SIGPENDING is spent), and
// nothing is taken then. Without a tick a stalled line would hang zelmu for
// ever, so a port that has none must not be opened.
bool take_tick();

// Gives one holder's tick back; the timer goes with the last holder.
void give_back_tick();

// Arms the tick for as long as it lives, where a port holds it: a call
// that blocks meanwhile returns within 100 ms (a write with what it took, a drain or tcsetattr
// with EINTR).
class ticking {
  public:
    ticking();
    ~ticking();
    ticking(const ticking &) = delete;
    ticking &operator=(const ticking &) = delete;
};

// Bytes still in the driver's queue of fd; 0 for a device that has none (a
// non-terminal such as /dev/null, where TIOCOUTQ gives ENOTTY). -1 when
// the port was hung up: what was queued is lost.
long queued(int fd);

// Watches the line of fd while a call on it may block, with the tick armed.
// written counts the bytes written on the descriptor: what the driver took.
class line_watch {
  public:
    line_watch(int fd, const std::atomic<long> &written);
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
