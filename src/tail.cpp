// SPDX-License-Identifier: MIT
#include "tail.h"

#include "line_watch.h"

#include <algorithm>

namespace {

// The bound counts the line 3 % slower than 1200 baud: a chip's clock
// divides down to the baud rate with some error, and the UART may send a
// little slower than asked. A CH340 at 1200 baud is 0.16 % off from its
// divisor, its datasheet allows up to 1 % for the C, E and B parts, a CH343
// 1.6 %; a receiver's sampling forgives about 2 to 3 % anyway.
constexpr double clock_margin = 0.03;

} // namespace

void chip_tail::begin(double t, int bits, long unit)
{
    *this = chip_tail();
    char_seconds_ = bits / (line_baud * (1 - clock_margin));
    unit_ = unit;
    began_ = last_t_ = t;
}

void chip_tail::wrote(long n)
{
    pieces_[written_pieces_++ % kept] = n;
}

long chip_tail::busy_pieces(long queued, long piece) const
{
    const long size = unit_ > 0 ? unit_ : piece;
    return size > 0 ? (queued + size - 1) / size : 0;
}

void chip_tail::look(double t, long written, long queued, bool cts_low)
{
    // Bytes written after the last look are taken after it, so its A
    // bounds them until a look shows them accepted.
    if (accepted_ < written) {
        const double term = t - static_cast<double>(accepted_) * char_seconds_;
        worst_ = any_ ? std::max(worst_, term) : term;
        any_ = true;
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
    accepted_ = std::max(accepted_, a);

    if (cts_low || cts_low_since_ >= 0)
        held_ += t - last_t_;
    if (!cts_low)
        cts_low_since_ = -1;
    else if (cts_low_since_ < 0)
        cts_low_since_ = t;
    last_t_ = t;
}

double chip_tail::left_by(long written) const
{
    if (!any_)
        return began_;
    return worst_ + static_cast<double>(written + 1) * char_seconds_ + held_;
}
