// SPDX-License-Identifier: MIT
#include "port.h"

#include <functional>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace {

// The UART: one byte at a time leaves the buffer at the programmed speed.
// While bytes follow each other, each begins when the one before it has
// ended, however late the thread wakes: the line keeps the exact rate of a
// real UART on a loaded machine, and the log the times it would show.
void uart(model &m, port &p)
{
    no_signals();
    real_time(uart_priority);
    std::unique_lock<std::mutex> hold(p.lock);
    const auto ready = [&] { return !p.buffer.empty() && !(p.cts_flow && !p.cts); };
    bool streaming = false; // the byte before ended where this one begins
    while (true) {
        if (!ready()) {
            streaming = false;
            p.changed.wait(hold, [&] { return m.quit || ready(); });
        }
        if (p.buffer.empty())
            break;
        const uint8_t byte = p.buffer.front();
        p.buffer.pop_front();
        const uart_setting s = p.line;
        const bool ok = s.working();
        (ok ? p.delivered : p.garbled)++;
        const double start = streaming ? p.sending_until : now();
        p.sending_until = start + s.char_seconds() / p.clock;
        streaming = true;
        note_at(start, "port %d wire %02x %s", p.index, byte, ok ? "ok" : "garbled");
        p.changed.notify_all(); // room in the buffer
        const double until = p.sending_until;
        hold.unlock();
        const double wait = until - now();
        if (wait > 0)
            usleep(static_cast<useconds_t>(wait * 1e6));
        hold.lock();
    }
}

// Takes bulk OUT packets into the port's buffer, one at a time and only
// while a whole packet fits: until the read is queued, the controller
// answers the host's transfer with NAK, as a full chip does. Until the
// host has configured the device the read fails, and is tried again.
void bulk_out(model &m, port &p, int fd, uint16_t size)
{
    no_signals();
    real_time(reader_priority);
    bytes packet(size);
    while (!m.quit) {
        {
            std::unique_lock<std::mutex> hold(p.lock);
            p.changed.wait(hold, [&] { return m.quit || (p.take && p.buffer.size() + size <= p.capacity); });
            if (m.quit)
                break;
        }
        const ssize_t n = read(fd, packet.data(), packet.size());
        if (n < 0) {
            usleep(10000);
            continue;
        }
        const std::lock_guard<std::mutex> hold(p.lock);
        p.buffer.insert(p.buffer.end(), packet.begin(), packet.begin() + n);
        const bool cts_drops =
            m.opt.cts_low_for > 0 && p.taken < m.opt.cts_low_after && p.taken + n >= m.opt.cts_low_after;
        p.taken += n;
        note("port %d took %zd %zu", p.index, n, p.buffer.size());
        if (cts_drops) {
            p.cts = false;
            p.cts_up_at = now() + m.opt.cts_low_for;
            note("port %d cts low", p.index);
        }
        p.changed.notify_all();
    }
}

// Sends the status packet, and a new one each time CTS changes. A write
// ends once the host has read it; a packet the host reads after a later
// change is still the newest.
void notify(model &m, port &p, int fd, status_packet status)
{
    no_signals();
    real_time(uart_priority);
    std::unique_lock<std::mutex> hold(p.lock);
    while (!m.quit) {
        const bool cts = p.cts;
        const bytes packet = status(p);
        hold.unlock();
        if (write(fd, packet.data(), packet.size()) < 0) {
            usleep(10000);
            hold.lock();
            continue;
        }
        hold.lock();
        note("port %d status cts %d", p.index, cts ? 1 : 0);
        p.changed.wait(hold, [&] { return m.quit || p.cts != cts; });
    }
}

} // namespace

void start_status(model &m, port &p, int fd, status_packet status)
{
    std::thread(notify, std::ref(m), std::ref(p), fd, status).detach();
}

void start_port(model &m, port &p, int fd, uint16_t size)
{
    std::thread(bulk_out, std::ref(m), std::ref(p), fd, size).detach();
    std::thread(uart, std::ref(m), std::ref(p)).detach();
}

void drain(port &p, double limit)
{
    const double until = now() + limit;
    std::unique_lock<std::mutex> hold(p.lock);
    while (!p.empty() && now() < until) {
        hold.unlock();
        usleep(20000);
        hold.lock();
    }
}
