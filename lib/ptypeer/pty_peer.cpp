// SPDX-License-Identifier: MIT
#include "pty_peer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string("pty peer: ") + what);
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

    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0 || inotify_add_watch(inotify_, name, IN_OPEN | IN_CLOSE) < 0)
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
    thread_ = std::thread([this] { loop(); });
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

// Reads everything the master holds. A read also flushes the bytes still
// on their way through the tty layer, so after a close nothing is lost.
void pty_peer::drain()
{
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
        s.arrivals.emplace_back(t, s.bytes.size());
        s.bytes.insert(s.bytes.end(), chunk, chunk + n);
    }
}

void pty_peer::handle_events()
{
    alignas(inotify_event) char events[4096];
    for (;;) {
        ssize_t n = read(inotify_, events, sizeof events);
        if (n <= 0)
            return;
        for (ssize_t off = 0; off < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(events + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_OPEN) {
                if (opens_++ == 0) {
                    std::lock_guard lock(mutex_);
                    sessions_.emplace_back().opened = now();
                }
            } else if (e->mask & IN_CLOSE) {
                // The bytes written before this close belong to the session.
                drain();
                if (opens_ > 0 && --opens_ == 0) {
                    session ended;
                    {
                        std::lock_guard lock(mutex_);
                        sessions_.back().closed = now();
                        ended = sessions_.back();
                    }
                    if (on_closed)
                        on_closed(ended);
                }
            }
        }
    }
}

void pty_peer::loop()
{
    for (;;) {
        // While a session is open, wake when its settings are due.
        int timeout = -1;
        std::size_t probe_index = 0;
        if (opens_ > 0) {
            std::lock_guard lock(mutex_);
            const session &s = sessions_.back();
            if (!s.settled) {
                double due = s.opened + std::chrono::duration<double>(settle_probe).count();
                timeout = std::max(0, static_cast<int>((due - now()) * 1000) + 1);
                probe_index = sessions_.size() - 1;
            }
        }

        pollfd fds[3] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}, {master_, POLLIN, 0}};
        int n = poll(fds, opens_ > 0 ? 3 : 2, timeout);
        if (n < 0 && errno != EINTR)
            fail("poll");

        handle_events();
        if (opens_ > 0 && (fds[2].revents & POLLIN))
            drain();
        if (fds[1].revents & POLLIN) {
            handle_events();
            drain();
            return;
        }
        if (n == 0 && timeout >= 0 && opens_ > 0) {
            termios t = settings();
            bool sampled = false;
            {
                std::lock_guard lock(mutex_);
                if (probe_index == sessions_.size() - 1 && !sessions_.back().settled) {
                    sessions_.back().settled = t;
                    sampled = true;
                }
            }
            if (sampled && on_settled)
                on_settled(probe_index);
        }
    }
}
