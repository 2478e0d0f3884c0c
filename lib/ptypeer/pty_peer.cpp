// SPDX-License-Identifier: MIT
#include "pty_peer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string("pty peer: ") + what);
}

double seconds(std::chrono::milliseconds d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

pty_peer::pty_peer() : epoch_(std::chrono::steady_clock::now())
{
    master_ = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        fail("cannot open a pty");
    char name[PATH_MAX];
    if (ptsname_r(master_, name, sizeof name) != 0)
        fail("no slave name");
    path_ = name;

    // The master reports a hang-up once its slave has been closed, not
    // before it was ever opened: one open and close, before the watch
    // begins, makes "no sender" look the same from the start.
    const int slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0 || close(slave) != 0)
        fail("cannot open the slave");

    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0 || inotify_add_watch(inotify_, name, IN_OPEN | IN_CLOSE | IN_MODIFY) < 0)
        fail("cannot watch the slave");
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0)
        fail("no eventfd");
}

pty_peer::~pty_peer()
{
    halt();
    close(stop_);
    close(inotify_);
    close(master_);
}

termios pty_peer::settings() const
{
    termios t{};
    tcgetattr(master_, &t);
    return t;
}

void pty_peer::set_settings(const termios &t)
{
    tcsetattr(master_, TCSANOW, &t);
}

double pty_peer::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

void pty_peer::start()
{
    thread_ = std::thread([this] {
        keep_up();
        loop();
    });
}

// A pty carries no mark of who wrote a byte, so the peer must take in each
// open, write and close before the next sender can act on the port: on a
// machine whose cores are all busy (a build, guests, a test suite) a thread
// of the ordinary class can wait a second and more for the CPU, long enough
// to miss a settle's settings or find two runs' bytes in one read. The
// lowest real-time priority puts the peer ahead of every such thread; it
// never spins (it sleeps in poll() whenever it has nothing to read), so it
// takes no more CPU than before, only sooner. Without the privilege
// (CAP_SYS_NICE, or an RLIMIT_RTPRIO) it runs as any thread, and what it
// misses it still says. On Linux the call with 0 sets the calling thread
// alone; a process forked from it would start in the ordinary class.
void pty_peer::keep_up() noexcept
{
    sched_param p{};
    p.sched_priority = sched_get_priority_min(SCHED_FIFO);
    sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p);
}

void pty_peer::halt() noexcept
{
    if (!thread_.joinable())
        return;
    // An eventfd write only fails on a counter overflow, far from one here.
    const uint64_t one = 1;
    while (write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
}

std::vector<session> pty_peer::stop()
{
    halt();
    return sessions();
}

std::vector<session> pty_peer::sessions() const
{
    std::lock_guard lock(mutex_);
    return sessions_;
}

// True while no slave is open: the master then reports a hang-up.
bool pty_peer::hung_up() const
{
    pollfd p = {master_, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

// Reads everything the master holds. A read also flushes the bytes still
// on their way through the tty layer, so after a close nothing is lost.
void pty_peer::drain()
{
    // When the peer is late, a sender may have opened the port and written
    // after the events taken in so far, and its bytes cannot be told from
    // those before: the session says so. A write's event is queued once its
    // bytes are on their way to the master, within the same call.
    read_events();
    bool someone_opened = false, next_wrote = false;
    for (std::size_t k = next_event_; k < events_.size() && !next_wrote; ++k) {
        someone_opened = someone_opened || (events_[k] & IN_OPEN);
        next_wrote = someone_opened && (events_[k] & IN_MODIFY);
    }
    // Between sessions the bytes wait for the next one's open: a sender
    // that has opened and written before its open was taken in.
    if (!open_ && !sessions_.empty())
        return;
    unsigned char chunk[4096];
    for (;;) {
        ssize_t n = read(master_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // EAGAIN: empty; EIO: the slave is closed and empty
        double t = now();
        termios settings_now = settings();
        std::lock_guard lock(mutex_);
        if (sessions_.empty())
            sessions_.emplace_back(); // bytes with no open seen: keep them
        session &s = sessions_.back();
        if (s.first_byte < 0) {
            s.first_byte = t;
            s.at_first_byte = settings_now;
        }
        s.last_byte = t;
        s.joined = s.joined || next_wrote;
        s.arrivals.emplace_back(t, s.bytes.size());
        s.bytes.insert(s.bytes.end(), chunk, chunk + n);
    }
}

void pty_peer::end_session(double at)
{
    {
        std::lock_guard lock(mutex_);
        session &s = sessions_.back();
        s.closed = at;
        // A session that wrote and got no bytes: an earlier one, read too
        // late, took them in with its own. The write events can come after
        // the bytes are readable.
        if (s.writes > 0 && s.bytes.empty()) {
            const auto taker = std::find_if(unreported_.rbegin(), unreported_.rend(),
                                            [this](std::size_t k) { return !sessions_[k].bytes.empty(); });
            if (taker != unreported_.rend())
                sessions_[*taker].joined = true;
        }
        unreported_.push_back(sessions_.size() - 1);
    }
    open_ = false;
    openers_ = 0;
    closing_ = deadline_ = -1;
}

// Hands the ended sessions on once the ones after them can no longer
// show that they took in their bytes; all of them when all is set.
void pty_peer::report(bool all)
{
    while (!unreported_.empty()) {
        session ended;
        {
            std::lock_guard lock(mutex_);
            const session &s = sessions_[unreported_.front()];
            if (!all && now() - s.closed < seconds(report_delay))
                return;
            ended = s;
        }
        unreported_.erase(unreported_.begin());
        if (on_closed)
            on_closed(ended);
    }
}

void pty_peer::opened()
{
    // The count had fallen to none and now a sender opens: the port was
    // closed in between, as in a settle, and this is a session of its own.
    if (closing_ >= 0)
        end_session(closing_);
    if (!open_) {
        std::lock_guard lock(mutex_);
        sessions_.emplace_back().opened = now();
        open_ = true;
        openers_ = 1;
        return;
    }
    if (++openers_ > 1) {
        std::lock_guard lock(mutex_);
        sessions_.back().overlapped = true;
    }
}

void pty_peer::closed()
{
    // The bytes written before this close belong to the session.
    drain();
    if (!open_)
        return;
    {
        std::lock_guard lock(mutex_);
        session &s = sessions_.back();
        s.closes.push_back(s.bytes.size());
    }
    if (closing_ >= 0) {
        // A second close after the count fell to none: two opens had come
        // as one event, so another sender held the port from the start.
        std::lock_guard lock(mutex_);
        session &s = sessions_.back();
        s.overlapped = true;
        s.mixed = s.mixed || !s.bytes.empty();
        closing_ = now();
        return;
    }
    // With the port closed now, whatever the count says, this close left
    // it closed: two closes can come as one event.
    if (openers_ > 1 && !hung_up()) {
        --openers_;
        return;
    }
    openers_ = 0;
    closing_ = now();
}

void pty_peer::written()
{
    if (!open_)
        return;
    std::lock_guard lock(mutex_);
    session &s = sessions_.back();
    ++s.writes;
    if (closing_ >= 0) {
        // A write with the count at none and no open since: two opens had
        // come as one event, and the sender the count missed has the port.
        // A sender that reopens has its open queued before it can write.
        s.overlapped = true;
        s.mixed = s.mixed || !s.bytes.empty();
        closing_ = deadline_ = -1;
        openers_ = 1;
    } else if (openers_ > 1) {
        s.mixed = true;
    }
}

// Takes every queued event into events_.
void pty_peer::read_events()
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(inotify_, buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t off = 0; off < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            events_.push_back(e->mask);
        }
    }
}

void pty_peer::handle_events()
{
    read_events();
    while (next_event_ < events_.size()) {
        const std::uint32_t mask = events_[next_event_++];
        // The bytes are taken in at every event, so that each sender's
        // are read before the next one can write, as far as the peer
        // keeps up.
        if (mask & IN_OPEN) {
            opened();
            drain();
        } else if (mask & IN_MODIFY) {
            written();
            drain();
        } else if (mask & IN_CLOSE) {
            closed();
        } else if ((mask & IN_Q_OVERFLOW) && !open_ && !hung_up()) {
            // Events were lost: the master tells that a sender is there.
            opened();
        }
    }
    events_.clear();
    next_event_ = 0;
}

// Holds the count from the events against the master, once every queued
// event has been taken in.
void pty_peer::reconcile()
{
    if (!open_) {
        deadline_ = -1;
        return;
    }
    const bool hup = hung_up();
    const double t = now();
    const bool overdue = deadline_ >= 0 && t >= deadline_;
    if (closing_ >= 0) {
        if (hup) {
            end_session(closing_);
        } else if (overdue) {
            // No open came to explain it: a sender the count missed had
            // the port all along.
            std::lock_guard lock(mutex_);
            session &s = sessions_.back();
            s.overlapped = true;
            s.mixed = s.mixed || !s.bytes.empty();
            closing_ = deadline_ = -1;
            openers_ = 1;
        } else if (deadline_ < 0) {
            deadline_ = t + seconds(event_lag); // a reopen whose event is late
        }
        return;
    }
    deadline_ = -1;
    if (hup) {
        // Nobody has the port, yet the count says somebody does: their
        // closes came as one event, or are late. The master is right, and a
        // late close finds no session to end.
        drain();
        end_session(t);
    }
}

void pty_peer::loop()
{
    for (;;) {
        // While a session is open, wake when its settings are due, and
        // when an awaited event is overdue.
        double due = deadline_;
        std::size_t probe_index = 0;
        bool probe = false;
        if (open_ && closing_ < 0) {
            std::lock_guard lock(mutex_);
            const session &s = sessions_.back();
            if (!s.settled) {
                const double at = s.opened + seconds(settle_probe);
                due = due < 0 ? at : std::min(due, at);
                probe = true;
                probe_index = sessions_.size() - 1;
            }
        }
        if (!unreported_.empty()) {
            std::lock_guard lock(mutex_);
            const double at = sessions_[unreported_.front()].closed + seconds(report_delay);
            due = due < 0 ? at : std::min(due, at);
        }
        // A read of the master first takes in the events queued so far, to
        // tell the next sender's bytes; those events are off the inotify
        // queue then, and poll() would not wake for them: a settle's reopen
        // would wait for the next timer, up to a second.
        const bool taken_in = next_event_ < events_.size();
        const int timeout = taken_in  ? 0
                            : due < 0 ? -1
                                      : std::max(0, static_cast<int>((due - now()) * 1000) + 1);

        // The master is read only while a session is open: once hung up
        // it would report the hang-up at once on every poll, for as long
        // as the port stays closed. A hang-up ends the session in
        // reconcile(), so it is seen once.
        const bool read_master = open_ && closing_ < 0;
        pollfd fds[3] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}, {master_, POLLIN, 0}};
        const int n = poll(fds, read_master ? 3 : 2, timeout);
        if (n < 0 && errno != EINTR)
            fail("poll");

        handle_events();
        if (read_master && (fds[2].revents & (POLLIN | POLLHUP)))
            drain();
        if (fds[1].revents & POLLIN) {
            handle_events();
            drain();
            if (closing_ >= 0)
                end_session(closing_);
            report(true);
            return;
        }
        reconcile();
        report(false);

        if (probe && open_ && closing_ < 0) {
            bool sampled = false;
            {
                std::lock_guard lock(mutex_);
                session &s = sessions_.back();
                const double at = s.opened + seconds(settle_probe);
                if (probe_index == sessions_.size() - 1 && !s.settled && now() >= at) {
                    s.settled = settings();
                    sampled = true;
                }
            }
            if (sampled && on_settled)
                on_settled(probe_index);
        }
    }
}
