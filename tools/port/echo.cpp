// SPDX-License-Identifier: MIT
#include "echo.h"

#include <algorithm>
#include <cmath>

namespace {

// The lower hull of the points (k, t), k rising, and the edge of it that
// bridges the first points from the last ones: true where there is one.
struct point {
    double k, t;
};
bool bridge(const std::vector<point> &first, const std::vector<point> &last, point &a, point &b)
{
    if (first.empty() || last.empty())
        return false;
    std::vector<point> hull;
    const auto add = [&hull](const point &p) {
        while (hull.size() >= 2) {
            const point &o = hull[hull.size() - 2], &m = hull.back();
            if ((m.k - o.k) * (p.t - o.t) - (m.t - o.t) * (p.k - o.k) > 0)
                break;
            hull.pop_back();
        }
        hull.push_back(p);
    };
    std::for_each(first.begin(), first.end(), add);
    std::for_each(last.begin(), last.end(), add);
    for (std::size_t i = 0; i + 1 < hull.size(); ++i)
        if (hull[i].k <= first.back().k && hull[i + 1].k >= last.front().k) {
            a = hull[i];
            b = hull[i + 1];
            return true;
        }
    return false;
}

// The echo's length by time t.
long back_by(const echo_record &r, double t)
{
    const auto after = std::upper_bound(r.read_t.begin(), r.read_t.end(), t);
    return after == r.read_t.begin() ? 0 : r.read_n[static_cast<std::size_t>(after - r.read_t.begin()) - 1];
}

// When the chip took its first bytes, as early as the record allows: the
// last look that found the first write returned and nothing handed over
// yet, or the first write itself. A look while the first write still
// blocked (a pattern larger than the driver's buffer) cannot tell.
double first_taken(const echo_record &r)
{
    double t = r.first_write;
    for (std::size_t s = 0; s < r.sample_t.size() && r.sample_handed[s] == 0; ++s)
        if (r.sample_written[s] > 0)
            t = std::max(t, r.sample_t[s]);
    return t;
}

// ... and as late: the first look that found bytes handed over.
double first_taken_by(const echo_record &r, double start)
{
    for (std::size_t s = 0; s < r.sample_t.size(); ++s)
        if (r.sample_handed[s] > 0)
            return std::max(start, r.sample_t[s]);
    return start;
}

} // namespace

echo_figures figures_of(const echo_record &r)
{
    echo_figures f;
    f.char_seconds = r.char_seconds;
    const long tenth = std::max(1L, r.bytes / 10);
    std::vector<point> first, last;
    for (std::size_t j = 0; j < r.read_t.size(); ++j) {
        const long k = r.read_n[j] - 1; // the read's last byte, the earliest of it to have arrived
        if (k < tenth)
            first.push_back({static_cast<double>(k), r.read_t[j]});
        else if (k >= r.bytes - tenth)
            last.push_back({static_cast<double>(k), r.read_t[j]});
    }
    point a{}, b{};
    if (r.bytes >= 20 && bridge(first, last, a, b) && b.k - a.k >= static_cast<double>(r.bytes) / 2) {
        f.rate_measured = true;
        f.char_seconds = (b.t - a.t) / (b.k - a.k);
        f.line_start = a.t - a.k * f.char_seconds;
    }
    // The lowest arrivals of the last tenth lie on the departures' line
    // shifted by the receive path's delay. No byte left sooner than back
    // to back from the first write, and none arrived before it left: the
    // least lead of an arrival over that bounds the delay.
    f.last_back = r.read_t.back();
    const double start = first_taken(r);
    const auto lead = [&](std::size_t j) {
        return r.read_t[j] - start - static_cast<double>(r.read_n[j]) * f.char_seconds;
    };
    double least = f.last_back - start, most = 0;
    for (std::size_t j = 0; j < r.read_t.size(); ++j) {
        least = std::min(least, lead(j));
        most = std::max(most, lead(j));
    }
    f.look = first_taken_by(r, start) - start;
    const double first_delay = std::max(0.0, r.read_t.front() - start - f.char_seconds);
    if (f.rate_measured) {
        // An arrival ahead of the line of a sender back to back from the
        // chip's taking: the sender stopped in between, the line's slope is
        // no character time, and the delay is the first byte's.
        f.delay_from_line = least >= 0;
        f.delay = f.delay_from_line
                      ? least
                      : std::max(0.0, r.read_t.front() - start -
                                          static_cast<double>(r.read_n.front()) * r.char_seconds);
        f.line_start -= f.delay;
        f.last_left = f.line_start + static_cast<double>(r.bytes - 1) * f.char_seconds;
        // Each of the bridge's points was held for its own part of the
        // receive path's delay (the phase of an FTDI latency timer: a
        // packet that caught a third byte, or one that did not), anywhere
        // within the spread the arrivals show about the bridge, above it
        // and below; the line's slope carries the difference of its two
        // ends on from its length to the whole pattern's. A read that came
        // late shows in that spread as well, and the reads' part counts it
        // already: the jitter is the spread beyond it, and never less than
        // the depth of the quickest arrival below the bridge. The echo's
        // last packet, which no later byte fills, waits out its whole
        // timer: its delay is no other packet's. After a stop, the last
        // bytes' delay is anywhere up to the first one's.
        const double carried = static_cast<double>(r.bytes) / (b.k - a.k);
        double above = 0, below = 0;
        for (std::size_t j = 0; j + 1 < r.read_t.size(); ++j) {
            const double off =
                r.read_t[j] - a.t - (static_cast<double>(r.read_n[j] - 1) - a.k) * f.char_seconds;
            above = std::max(above, off);
            below = std::min(below, off);
        }
        const double spread = std::max(-below, above - below - r.reader_late);
        f.jitter = f.delay_from_line ? spread * carried : f.delay;
        f.reads = r.reader_late * carried;
    } else {
        f.delay = first_delay;
        f.last_left = f.last_back - f.delay;
        // The last byte's delay is the first one's within the spread of
        // them all.
        f.jitter = std::max(0.0, most - std::max(0.0, least));
        f.reads = r.reader_late;
    }
    f.resolution = f.look + f.reads + f.jitter;
    f.margin = r.wait_end - f.last_left;

    // What the chip held: handed over and not yet departed. Every byte
    // back has departed; on the line, so has every byte whose time came.
    for (std::size_t s = 0; s < r.sample_t.size(); ++s) {
        long departed = back_by(r, r.sample_t[s] + (f.rate_measured ? 0 : f.delay));
        if (f.rate_measured) {
            const double on_line = std::floor((r.sample_t[s] - f.line_start) / f.char_seconds) + 1;
            departed =
                std::max(departed, static_cast<long>(std::clamp(on_line, 0.0, static_cast<double>(r.bytes))));
        }
        f.chip_held = std::max(f.chip_held, r.sample_handed[s] - departed);
    }
    return f;
}

echo_verdict verdict_of(double margin, double resolution, bool tells_empty)
{
    if (margin > resolution)
        return echo_verdict::safe;
    if (margin < -resolution)
        return echo_verdict::unsafe;
    return tells_empty ? echo_verdict::chip_s_word : echo_verdict::unresolved;
}
