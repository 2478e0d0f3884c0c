// SPDX-License-Identifier: MIT
#include "loopback.h"

#include "diagnose.h"
#include "ending_signals.h"
#include "json_line.h"
#include "line_watch.h"
#include "port.h"
#include "terminal.h"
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
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
            const int wait_ms = taken ? sample_ms : first_sample_ms;
            const double asleep = now();
            const int ready = poll(&p, 1, wait_ms);
            // A wait that overran its time: the machine ran the reader
            // late, and a read may come as late.
            if (ready == 0 && back_ < r_.bytes)
                r_.reader_late = std::max(r_.reader_late, now() - asleep - wait_ms / 1000.0);
            if (ready > 0 && (p.revents & POLLIN) != 0) {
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

} // namespace

unsigned char pattern_byte(long i)
{
    const long v = i % 255;
    return static_cast<unsigned char>(v >= 0xeb ? v + 1 : v);
}

namespace {

void add(loopback_report &rep, const std::string &line)
{
    rep.lines.push_back(line);
}

loopback_report refused(const std::string &path, const std::string &cause, const std::string &text,
                        int status = loopback_unsafe)
{
    loopback_report rep;
    rep.status = status;
    add(rep, path + ": " + text);
    rep.json =
        json_line(nlohmann::json{{"port", path}, {"problem", cause}, {"message", text}, {"safe", false}});
    return rep;
}

// Why zelmu's open refused the port, told as zelmu-port tells it.
loopback_report refusal_of(const std::string &path, const port_refusal &why)
{
    const verdict v = told(path, why);
    if (!v.cause.empty())
        return refused(path, v.cause, v.text);
    return refused(path, "open",
                   "zelmu's open refused it (zelmu-port --open " + path + " tells why); nothing written");
}

// A pseudo-terminal's device number: the slaves of devpts and the old BSD
// pairs (2 their masters, 3 their slaves).
bool is_pseudo_terminal(dev_t rdev)
{
    constexpr unsigned bsd_master = 2, bsd_slave = 3;
    return major(rdev) == bsd_master || major(rdev) == bsd_slave || is_pty_slave(rdev);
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

const char *verdict_name(echo_verdict v)
{
    switch (v) {
    case echo_verdict::safe:
        return "safe";
    case echo_verdict::unsafe:
        return "unsafe";
    case echo_verdict::unresolved:
        return "within_resolution";
    case echo_verdict::chip_s_word:
        return "chip_says_empty";
    }
    return "";
}

} // namespace

loopback_report loopback(const std::string &path, const loopback_options &o)
{
    // A stand-in or a pseudo-terminal is told by its device number
    // whatever else zelmu would say of it (a UUCP lock another test left
    // on it, say); what is to be measured is judged by zelmu's open alone.
    struct stat node {};
    const bool device = stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode);
    if (device && is_dry_run_device(node.st_rdev))
        return refused(path, "stand_in",
                       "a stand-in with no line, nothing can come back: give the adapter's port",
                       loopback_no_line);
    if (device && is_pseudo_terminal(node.st_rdev))
        return refused(path, "pty", "a pseudo-terminal has no line to measure: give the adapter's port",
                       loopback_no_line);
    catch_ending_signals();
    serial_port port;
    if (const port_refusal why = port.open(path.c_str()); why.cause != refusal::none)
        return refusal_of(path, why);
    const int fd = port.fd();
    if (o.internal && !internal_loop(fd, true)) {
        port.restore();
        port.close();
        return refused(
            path, "no_internal",
            "its driver has no internal loopback (TIOCM_LOOP): wire TXD to RXD and leave out --internal");
    }
    termios set{};
    tcgetattr(fd, &set);
    probe_run run;
    run.path = path;
    run.bytes = o.bytes;
    run.internal = o.internal;
    run.bits = (set.c_cflag & CSTOPB) != 0 ? 11 : 10;
    const adapter &a = port.queue().port_adapter();
    run.driver = a.row != nullptr ? a.row->name : nullptr;
    run.tells_empty = a.row != nullptr && a.row->tells_empty;

    std::vector<unsigned char> pattern(static_cast<std::size_t>(o.bytes));
    for (long i = 0; i < o.bytes; ++i)
        pattern[static_cast<std::size_t>(i)] = pattern_byte(i);
    echo_record &r = run.record;
    r.bytes = o.bytes;
    r.char_seconds = run.bits / static_cast<double>(line_baud);
    echo_reader reader(fd, port.queue(), r);
    r.first_write = now();
    r.written = port.write(pattern.data(), static_cast<int>(o.bytes));
    run.drained = r.written == o.bytes && port.drain();
    r.wait_end = now();
    wait_for_echo(reader, o.bytes, r.first_write);
    reader.stop();
    run.echo = reader.echo();

    if (o.internal)
        internal_loop(fd, false);
    if (run.drained && port.restore())
        port.close();
    else
        port.abandon();
    return report_of(run);
}

loopback_report report_of(const probe_run &run)
{
    const echo_record &r = run.record;
    const std::vector<unsigned char> &echo = run.echo;
    loopback_report rep;
    nlohmann::json j;
    j = {{"port", run.path},
         {"driver", run.driver != nullptr ? nlohmann::json(run.driver) : nlohmann::json(nullptr)},
         {"tells_when_empty", run.tells_empty},
         {"bytes", run.bytes},
         {"written", r.written},
         {"back", static_cast<long>(echo.size())},
         {"internal", run.internal}};
    add(rep, run.path + ": " + std::to_string(run.bytes) + " bytes at 1200 baud, 8N1 with " +
                 (run.bits == 11 ? "two stop bits" : "one stop bit") +
                 (run.internal ? ", the UART's own loopback" : ""));
    const auto fail = [&](const std::string &cause, const std::string &text) {
        add(rep, text);
        j["problem"] = cause;
        j["message"] = text;
        j["safe"] = false;
        rep.status = loopback_unsafe;
        rep.json = json_line(j);
        return rep;
    };
    if (echo.empty())
        return fail("nothing_back", "nothing came back: wire TXD to RXD and unplug the programmer");
    long at = 0;
    while (at < static_cast<long>(echo.size()) && echo[static_cast<std::size_t>(at)] == pattern_byte(at))
        ++at;
    if (at < static_cast<long>(echo.size())) {
        const unsigned char got = echo[static_cast<std::size_t>(at)], sent = pattern_byte(at);
        j["first_wrong"] = {{"index", at}, {"sent", sent}, {"got", got}};
        return fail("wrong_byte", "byte " + std::to_string(at) + " came back as " + hex(got) + ", sent " +
                                      hex(sent) + ": a wrong wire, or the speed not taken");
    }
    if (static_cast<long>(echo.size()) < run.bytes)
        return fail("lost", "only " + std::to_string(echo.size()) + " of " + std::to_string(run.bytes) +
                                " bytes came back" + (run.drained ? "" : ", and the line stalled") +
                                ": a loose wire, or flow control holding the line");

    const echo_figures f = figures_of(r);
    const double rate = run.bits / f.char_seconds;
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
    add(rep, format("the probe resolves that to %.3f s: the chip's taking seen to %.3f s, late reads %.3f s, "
                    "the receive path's jitter %.3f s",
                    f.resolution, f.look, f.reads, f.jitter));
    if (run.tells_empty)
        add(rep, std::string(run.driver) + " asks its chip whether it has sent everything, and zelmu's wait "
                                           "ends on the chip's own word");
    const echo_verdict v = verdict_of(f.margin, f.resolution, run.tells_empty);
    const double m = std::fabs(f.margin);
    const char *side = f.margin >= 0 ? "after" : "before";
    switch (v) {
    case echo_verdict::safe:
        add(rep, format("zelmu's wait ends %.3f s after the last byte left: safe", m));
        rep.status = loopback_safe;
        break;
    case echo_verdict::unsafe:
        add(rep, format("zelmu's wait ends %.3f s BEFORE it: this adapter would lose the end of a frame", m));
        rep.status = loopback_unsafe;
        break;
    case echo_verdict::unresolved:
        add(rep, format("zelmu's wait ends %.3f s %s the last byte left, within the probe's resolution: "
                        "neither safe nor unsafe can be told; measure again on a quieter machine",
                        m, side));
        rep.status = loopback_unresolved;
        break;
    case echo_verdict::chip_s_word:
        add(rep, format("zelmu's wait ends %.3f s %s the last byte left, within the probe's resolution, "
                        "on the chip's own word: safe",
                        m, side));
        rep.status = loopback_safe;
        break;
    }
    const bool safe = rep.status == loopback_safe;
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
    j["resolution_s"] = f.resolution;
    j["resolution_parts_s"] = {{"look", f.look}, {"reads", f.reads}, {"jitter", f.jitter}};
    j["verdict"] = verdict_name(v);
    j["safe"] = safe;
    if (v == echo_verdict::unsafe || v == echo_verdict::unresolved)
        j["problem"] = verdict_name(v);
    rep.json = json_line(j);
    return rep;
}
