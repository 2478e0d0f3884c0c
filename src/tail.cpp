// SPDX-License-Identifier: MIT
#include "tail.h"

#include "line_watch.h"
#include "working_line.h"

#include <algorithm>
#include <limits>

namespace {

// Before the clock is measured, the bound counts the line 3 % slower than
// 1200 baud: a chip's clock divides down to the baud rate with some error,
// and the UART may send a little slower than asked. A CH340 at 1200 baud is
// 0.16 % off from its divisor, its datasheet allows up to 1 % for the C, E
// and B parts, a CH343 1.6 %; a receiver's sampling forgives about 2 to 3 %
// anyway.
constexpr double clock_margin = 0.03;

// A full-speed host retries a packet the chip refused in every 1 ms frame,
// and gives the transfer back within the next: 2 ms from the chip having
// room to the driver's queue showing it.
constexpr double usb_retry = 0.002;

// A measured character time's least uncertainty: what the looks cannot
// see (a host late to give back a transfer, a chip freeing room a few
// bytes at a time) stays below this over a window's 2 s, and so does a
// change of the chip's clock after the last step they saw, which a
// full-speed USB device keeps within 0.25 %.
constexpr double least_uncertainty = 0.003;
constexpr double least_window = 2;

} // namespace

void chip_tail::begin(double t, int bits, long unit)
{
    *this = chip_tail();
    char_seconds_ = ::char_time(bits) / (1 - clock_margin);
    unit_ = unit;
    began_ = last_t_ = last_before_ = t;
    restart();
}

void chip_tail::wrote(long n)
{
    pieces_[written_pieces_++ % kept] = n;
    packet_ = std::max(packet_, n);
}

long chip_tail::busy_pieces(long queued, long piece) const
{
    const long size = unit_ > 0 ? unit_ : piece;
    return size > 0 ? (queued + size - 1) / size : 0;
}

double chip_tail::fit::char_time() const
{
    const double middle = (longest + shortest) / 2;
    return std::max(longest, middle * (1 + least_uncertainty));
}

bool chip_tail::fit::seen() const
{
    return span >= least_window;
}

const chip_tail::fit *chip_tail::chosen() const
{
    if (too_many_)
        return nullptr;
    if (current_.seen() && current_.span > longest_.span)
        return &current_;
    return longest_.seen() ? &longest_ : nullptr;
}

// After a pause the looks did not see, what the chip held through it left
// that much later than any rate tells: the clock's upper bound, with the
// margin's 3 % over it for the pause, and never faster than the margin.
double chip_tail::char_time() const
{
    const fit *f = chosen();
    if (f == nullptr)
        return char_seconds_;
    return paused_ ? std::max(char_seconds_, f->longest * (1 + clock_margin)) : f->char_time();
}

// The window ends; the longest one counts.
void chip_tail::restart()
{
    if (current_.seen() && current_.span > longest_.span)
        longest_ = current_;
    current_ = fit();
    current_.longest = std::numeric_limits<double>::infinity();
    steps_ = 0;
}

// A step of A to count, seen by the look at t: the last look's reading
// came after last_before_.
void chip_tail::took(long count, double t, long queued)
{
    const double lo = last_before_;
    // The transfer that completed was the oldest in flight at the look of
    // offered_at_; since the chip took it only after lo, it had no room
    // before lo - usb_retry.
    const bool held_back = offered_at_ >= 0 && offered_at_ + usb_retry <= lo;
    // A chip cannot tell a short packet's length before it has taken it,
    // and may wait for room for a whole one: only steps of whole packets
    // lie on the line. A short one waits for as much room.
    const long bytes = count - accepted_;
    const bool whole = bytes % packet_ == 0;
    const bool stalled = stepped_at_ >= 0 &&
                         lo - stepped_at_ > 2 * static_cast<double>(std::max(bytes, packet_)) * char_seconds_;
    if (!held_back || stalled)
        restart();
    if (held_back && whole && steps_ < most) {
        fit with = current_;
        for (std::size_t i = 0; i < steps_; ++i) {
            const step &s = window_[i];
            const auto apart = static_cast<double>(count - s.count);
            with.longest = std::min(with.longest, (t - s.lo + usb_retry) / apart);
            with.shortest = std::max(with.shortest, (lo - usb_retry - s.hi) / apart);
        }
        // Bounds that cross: no one clock sent both sides, the line paused
        // between them unseen (CTS low and up again between two looks, a
        // model starved of its CPU). The upper bound still holds, the
        // lower one does not.
        if (with.shortest > with.longest)
            paused_ = true;
        current_ = with;
        window_[steps_++] = {lo, t, count};
        current_.span = lo - window_[0].hi;
    }
    stepped_at_ = t;
    offered_at_ = queued > 0 ? t : -1;
}

void chip_tail::look(double before, double t, long written, long queued, bool cts_low)
{
    // Bytes written after the last look are taken after it, so its A
    // bounds them until a look shows them accepted. The time CTS was low
    // up to this look is in t already: a term counts only the line's time,
    // and the bound adds all of it once.
    if (accepted_ < written) {
        const double line_t = t - held_;
        const double term_ = line_t - static_cast<double>(accepted_) * char_seconds_;
        worst_ = any_ ? std::max(worst_, term_) : term_;
        any_ = true;
        if (terms_kept_ > 0 && terms_[terms_kept_ - 1].count == accepted_)
            terms_[terms_kept_ - 1].t = line_t;
        else if (terms_kept_ < most)
            terms_[terms_kept_++] = {accepted_, line_t};
        else
            too_many_ = true;
    }
    long a = written - queued;
    if (unit_ > 0) {
        // The busy buffers are the last pieces written.
        const long busy = busy_pieces(queued, 0);
        a = written;
        if (busy > static_cast<long>(std::min(written_pieces_, kept)))
            a = accepted_;
        else
            for (long k = 1; k <= busy; ++k)
                a -= pieces_[(written_pieces_ - static_cast<std::size_t>(k)) % kept];
    }
    if (a > accepted_)
        took(a, t, queued);
    else if (offered_at_ < 0 && queued > 0)
        offered_at_ = t;
    // While CTS is low the line stands still: the window ends, this look's
    // step with it.
    if (cts_low)
        restart();
    accepted_ = std::max(accepted_, a);

    if (cts_low || cts_low_since_ >= 0)
        held_ += t - last_t_;
    if (!cts_low)
        cts_low_since_ = -1;
    else if (cts_low_since_ < 0)
        cts_low_since_ = t;
    last_t_ = t;
    last_before_ = before;
}

double chip_tail::left_by(long written) const
{
    if (!any_)
        return began_;
    const double c = char_time();
    double worst = worst_;
    if (chosen() != nullptr) {
        worst = terms_[0].t - static_cast<double>(terms_[0].count) * c;
        for (std::size_t k = 1; k < terms_kept_; ++k)
            worst = std::max(worst, terms_[k].t - static_cast<double>(terms_[k].count) * c);
    }
    return worst + static_cast<double>(written + 1) * c + held_;
}
