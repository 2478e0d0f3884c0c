// SPDX-License-Identifier: MIT
#include "line_watch.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

// How often a blocked call is interrupted to look at the line.
constexpr long tick_ns = 100'000'000;
constexpr useconds_t tick_us = tick_ns / 1000;
// How often the line is looked at where the time of each look counts: 10
// ms is 1.2 characters at 1200 baud.
constexpr useconds_t look_us = 10'000;

// The tick only has to interrupt.
void on_tick(int) {}

// The tick's signal: a real-time one, which no caller's alarm() or
// timeout uses.
int tick_signal()
{
    return SIGRTMIN;
}

} // namespace

bool tick_timer::start()
{
    if (made_)
        return true;
    struct sigaction sa {};
    sa.sa_handler = on_tick; // no SA_RESTART: a blocked call must return
    sigemptyset(&sa.sa_mask);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = tick_signal();
    made_ = sigaction(tick_signal(), &sa, nullptr) == 0 && timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0;
    return made_;
}

void tick_timer::stop()
{
    if (made_)
        timer_delete(timer_);
    made_ = false;
}

void tick_timer::arm(bool on) const
{
    if (!made_)
        return;
    if (on) {
        // A blocked signal would interrupt nothing, and the mask is inherited.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, tick_signal());
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
    const timespec period{0, on ? tick_ns : 0};
    const itimerspec schedule{period, period};
    timer_settime(timer_, 0, &schedule, nullptr);
}

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void wait_for(double seconds)
{
    const double end = now() + seconds;
    for (double left; (left = end - now()) > 0;) {
        const auto whole = static_cast<time_t>(left);
        timeval timeout{whole, static_cast<suseconds_t>((left - static_cast<double>(whole)) * 1e6)};
        select(1, nullptr, nullptr, nullptr, &timeout);
    }
}

void tick_sleep()
{
    usleep(tick_us);
}

void look_sleep()
{
    usleep(look_us);
}

ticking::ticking(const tick_timer &t) : tick_(t)
{
    tick_.arm(true);
}

ticking::~ticking()
{
    tick_.arm(false);
}

long queued(int fd)
{
    int n = 0;
    if (ioctl(fd, TIOCOUTQ, &n) == 0)
        return n;
    return errno == ENOTTY ? 0 : -1;
}

line_watch::line_watch(int fd, const std::atomic<long> &written, const tick_timer &t)
    : tick_(t), fd_(fd), written_(written), last_queued_(queued(fd)), last_written_(written), moved_at_(now())
{
}

bool line_watch::moves()
{
    const long q = queued(fd_);
    if (q < 0)
        return false;
    if (q < last_queued_ || written_ > last_written_)
        moved_at_ = now();
    last_queued_ = q;
    last_written_ = written_;
    return now() - moved_at_ < stall_seconds;
}
