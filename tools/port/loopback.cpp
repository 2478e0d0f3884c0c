// SPDX-License-Identifier: MIT
#include "loopback.h"

#include "ending_signals.h"
#include "line_watch.h"
#include "port.h"
#include "terminal.h"
#include "working_line.h"

#include <algorithm>
#include <atomic>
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

} // namespace

loopback_report loopback(const std::string &path, const loopback_options &o)
{
    // A stand-in or a pseudo-terminal is told by its device number
    // whatever else zelmu would say of it (a UUCP lock another test left
    // on it, say); what is to be measured is judged by zelmu's open alone.
    struct stat node {};
    const bool device = stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode);
    if (device && is_dry_run_device(node.st_rdev))
        return refused(path, not_measured::stand_in);
    if (device && is_pseudo_terminal(node.st_rdev))
        return refused(path, not_measured::pty);
    catch_ending_signals();
    serial_port port;
    if (const port_refusal why = port.open(path.c_str()); why.cause != refusal::none)
        return refusal_of(path, why);
    const int fd = port.fd();
    if (o.internal && !internal_loop(fd, true)) {
        port.restore();
        port.close();
        return refused(path, not_measured::no_internal);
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
    r.char_seconds = char_time(run.bits);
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
