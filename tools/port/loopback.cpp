// SPDX-License-Identifier: MIT
#include "loopback.h"

#include "diagnose.h"
#include "line_watch.h"
#include "port.h"
#include "port_check.h"
#include "uucp_lock.h"
#include "working_line.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// How long the echo may keep nobody waiting: none within this of the
// first write, or none more for this long, and the rest is lost.
constexpr double echo_wait = 2;
// How often the reader samples the driver's queue while no byte comes.
constexpr int sample_ms = 10;
// ... and until the chip has taken its first bytes, whose time anchors the
// departures.
constexpr int first_sample_ms = 1;
// The modem-control bit of a UART's loopback mode: <asm-generic/termios.h>
// has it, glibc's headers, which clash with that one, do not.
constexpr int tiocm_loop = 0x8000;

template <typename... Figures> std::string format(const char *f, Figures... figures)
{
    char text[200];
    std::snprintf(text, sizeof text, f, figures...);
    return text;
}

std::string hex(unsigned char b)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", b);
    return text;
}

// The echo's reader: a thread of its own, so that every read is timed as
// it comes while zelmu's write path blocks in the main thread. The
// signals (the tick of the write path's line watch, a Ctrl-C) stay with
// the main thread.
class echo_reader {
  public:
    echo_reader(int fd, const port_queue &queue, echo_record &r) : fd_(fd), queue_(queue), r_(r)
    {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        thread_ = std::thread([this] { run(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    echo_reader(const echo_reader &) = delete;
    echo_reader &operator=(const echo_reader &) = delete;
    ~echo_reader() { stop(); }

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    long back() const { return back_; }
    double last_read() const { return last_read_; }
    const std::vector<unsigned char> &echo() const { return echo_; }

  private:
    // The bytes the driver has handed to the chip: written less queued,
    // where a queue that counts whole write buffers holds one piece in each.
    long handed(long written, long queued) const
    {
        const adapter &a = queue_.port_adapter();
        const long in_queue = a.queue_unit > 0 ? queued / a.queue_unit * a.piece : queued;
        return std::max(0L, written - std::max(0L, in_queue));
    }

    void run()
    {
        unsigned char buffer[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            const bool taken = !r_.sample_handed.empty() && r_.sample_handed.back() > 0;
            if (poll(&p, 1, taken ? sample_ms : first_sample_ms) > 0 && (p.revents & POLLIN) != 0) {
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n > 0) {
                    const double t = now();
                    echo_.insert(echo_.end(), buffer, buffer + n);
                    r_.read_t.push_back(t);
                    r_.read_n.push_back(static_cast<long>(echo_.size()));
                    back_ = static_cast<long>(echo_.size());
                    last_read_ = t;
                }
            }
            if ((p.revents & (POLLHUP | POLLERR)) != 0)
                usleep(sample_ms * 1000);
            const long w = queue_.written();
            const long q = queued(fd_);
            r_.sample_t.push_back(now());
            r_.sample_handed.push_back(handed(w, q));
            r_.sample_written.push_back(w);
            r_.sample_back.push_back(back_);
            if (q == 0 && w == r_.bytes && r_.queue_empty < 0)
                r_.queue_empty = r_.sample_t.back();
        }
    }

    int fd_;
    const port_queue &queue_;
    echo_record &r_;
    std::vector<unsigned char> echo_;
    std::atomic<long> back_ = 0;
    std::atomic<double> last_read_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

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

} // namespace

unsigned char pattern_byte(long i)
{
    const long v = i % 255;
    return static_cast<unsigned char>(v >= 0xeb ? v + 1 : v);
}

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
    if (f.rate_measured) {
        f.delay_from_line = true;
        double lead = f.last_back - start;
        for (std::size_t j = 0; j < r.read_t.size(); ++j)
            lead = std::min(lead, r.read_t[j] - start - static_cast<double>(r.read_n[j]) * f.char_seconds);
        f.delay = std::max(0.0, lead);
        f.line_start -= f.delay;
        f.last_left = f.line_start + static_cast<double>(r.bytes - 1) * f.char_seconds;
    } else {
        f.delay = std::max(0.0, r.read_t.front() - start - f.char_seconds);
        f.last_left = f.last_back - f.delay;
    }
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

namespace {

// One line of JSON, as zelmu-port prints every object.
std::string dumped(const nlohmann::json &j)
{
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void add(loopback_report &rep, const std::string &line)
{
    rep.lines.push_back(line);
}

loopback_report refused(const std::string &path, const std::string &cause, const std::string &text)
{
    loopback_report rep;
    rep.status = 1;
    add(rep, path + ": " + text);
    rep.json = dumped({{"port", path}, {"problem", cause}, {"message", text}, {"safe", false}});
    return rep;
}

// Why zelmu refuses the port, told as zelmu-port tells it.
loopback_report refusal_of(const std::string &path)
{
    const verdict v = diagnose(path, false);
    if (!v.cause.empty())
        return refused(path, v.cause, v.text);
    return refused(path, "open",
                   "zelmu's open refused it (zelmu-port --open " + path + " tells why); nothing written");
}

// Sets or clears the UART's own loopback; false where the driver keeps no
// such bit (it reads back without TIOCM_LOOP).
bool internal_loop(int fd, bool on)
{
    int bit = tiocm_loop, lines = 0;
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0)
        return false;
    return ioctl(fd, TIOCMGET, &lines) == 0 && ((lines & tiocm_loop) != 0) == on;
}

// Waits for the rest of the echo: all of it, or none within echo_wait of
// the first write, or none more for echo_wait.
void wait_for_echo(const echo_reader &reader, long bytes, double first_write)
{
    for (;;) {
        const long back = reader.back();
        const double since = now() - (back > 0 ? reader.last_read() : first_write);
        if (back >= bytes || since >= echo_wait)
            return;
        usleep(sample_ms * 1000);
    }
}

} // namespace

loopback_report loopback(const std::string &path, const loopback_options &o)
{
    if (const port_check c = check_before_open(path.c_str()); c.cause == refusal::none && c.dry_run)
        return refused(path, "stand_in",
                       "a stand-in with no line, nothing can come back: give the adapter's port");
    serial_port port;
    if (!port.open(path.c_str())) {
        unlock();
        return refusal_of(path);
    }
    const int fd = port.fd();
    if (o.internal && !internal_loop(fd, true)) {
        port.restore();
        port.close_drained();
        unlock();
        return refused(
            path, "no_internal",
            "its driver has no internal loopback (TIOCM_LOOP): wire TXD to RXD and leave out --internal");
    }
    termios set{};
    tcgetattr(fd, &set);
    const int bits = (set.c_cflag & CSTOPB) != 0 ? 11 : 10;

    std::vector<unsigned char> pattern(static_cast<std::size_t>(o.bytes));
    for (long i = 0; i < o.bytes; ++i)
        pattern[static_cast<std::size_t>(i)] = pattern_byte(i);
    echo_record r;
    r.bytes = o.bytes;
    r.char_seconds = bits / static_cast<double>(line_baud);
    echo_reader reader(fd, port.queue(), r);
    r.first_write = now();
    r.written = port.write(pattern.data(), static_cast<int>(o.bytes));
    const bool drained = r.written == o.bytes && port.drain();
    r.wait_end = now();
    wait_for_echo(reader, o.bytes, r.first_write);
    reader.stop();

    if (o.internal)
        internal_loop(fd, false);
    if (drained && port.restore())
        port.close_drained();
    else
        port.abandon();
    unlock();

    const std::vector<unsigned char> &echo = reader.echo();
    const adapter &a = port.queue().port_adapter();
    loopback_report rep;
    nlohmann::json j;
    j = {{"port", path},
         {"driver", a.row != nullptr ? nlohmann::json(a.row->name) : nlohmann::json(nullptr)},
         {"tells_when_empty", a.row != nullptr && a.row->tells_empty},
         {"bytes", o.bytes},
         {"written", r.written},
         {"back", static_cast<long>(echo.size())},
         {"internal", o.internal}};
    add(rep, path + ": " + std::to_string(o.bytes) + " bytes at 1200 baud, 8N1 with " +
                 (bits == 11 ? "two stop bits" : "one stop bit") +
                 (o.internal ? ", the UART's own loopback" : ""));
    const auto fail = [&](const std::string &cause, const std::string &text) {
        add(rep, text);
        j["problem"] = cause;
        j["message"] = text;
        j["safe"] = false;
        rep.status = 1;
        rep.json = dumped(j);
        return rep;
    };
    if (echo.empty())
        return fail("nothing_back", "nothing came back: wire TXD to RXD and unplug the programmer");
    const auto wrong = std::mismatch(echo.begin(), echo.end(), pattern.begin()).first;
    if (wrong != echo.end()) {
        const long at = wrong - echo.begin();
        j["first_wrong"] = {{"index", at}, {"sent", pattern[static_cast<std::size_t>(at)]}, {"got", *wrong}};
        return fail("wrong_byte", "byte " + std::to_string(at) + " came back as " + hex(*wrong) + ", sent " +
                                      hex(pattern[static_cast<std::size_t>(at)]) +
                                      ": a wrong wire, or the speed not taken");
    }
    if (static_cast<long>(echo.size()) < o.bytes)
        return fail("lost", "only " + std::to_string(echo.size()) + " of " + std::to_string(o.bytes) +
                                " bytes came back" + (drained ? "" : ", and the line stalled") +
                                ": a loose wire, or flow control holding the line");

    const echo_figures f = figures_of(r);
    const double rate = bits / f.char_seconds;
    const double error = (rate / line_baud - 1) * 100;
    add(rep, "the echo came back whole, in order and ungarbled");
    add(rep, f.rate_measured
                 ? format("the line's rate: %.1f baud from the echo, %+.2f %% against 1200", rate, error)
                 : "the line's rate: not measured, the echo is too short; 1200 baud taken");
    add(rep, "the chip held up to " + std::to_string(f.chip_held) + " bytes");
    if (r.queue_empty >= 0)
        add(rep, format("the driver's queue emptied at %.3f s; the last byte came back at %.3f s",
                        r.queue_empty - r.first_write, f.last_back - r.first_write));
    else
        add(rep, format("the last byte came back at %.3f s", f.last_back - r.first_write));
    add(rep, format("the receive path's delay: %.3f s, ", f.delay) +
                 (f.delay_from_line ? "from the line of the departures" : "from the first byte") +
                 format("; so the last byte left at %.3f s", f.last_left - r.first_write));
    const bool safe = f.margin >= 0;
    add(rep, safe ? format("zelmu's wait ends %.3f s after the last byte left: safe", f.margin)
                  : format("zelmu's wait ends %.3f s BEFORE it: this adapter would lose the end of a frame",
                           -f.margin));
    rep.status = safe ? 0 : 1;
    j["rate_measured"] = f.rate_measured;
    j["rate_baud"] = rate;
    j["rate_error_percent"] = error;
    j["chip_held"] = f.chip_held;
    j["queue_empty_s"] =
        r.queue_empty >= 0 ? nlohmann::json(r.queue_empty - r.first_write) : nlohmann::json(nullptr);
    j["last_back_s"] = f.last_back - r.first_write;
    j["receive_delay_s"] = f.delay;
    j["receive_delay_from"] = f.delay_from_line ? "line" : "first_byte";
    j["last_left_s"] = f.last_left - r.first_write;
    j["wait_end_s"] = r.wait_end - r.first_write;
    j["first_write_monotonic"] = r.first_write; // the times above are from here, on CLOCK_MONOTONIC
    j["margin_s"] = f.margin;
    j["safe"] = safe;
    if (!safe)
        j["problem"] = "unsafe";
    rep.json = dumped(j);
    return rep;
}
