// SPDX-License-Identifier: MIT
#include "port.h"

#include <algorithm>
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
        p.sending_until = start + s.char_seconds() / p.clock_at(start);
        streaming = true;
        // The room of the bytes sent frees a block at a time, and the rest
        // once the buffer is empty.
        if (++p.unfreed >= m.opt.room_block || p.buffer.empty())
            p.unfreed = 0;
        note_at(start, "port %d wire %02x %s", p.index, byte, ok ? "ok" : "garbled");
        if (m.opt.loopback)
            p.echo.emplace_back(p.sending_until + m.opt.rx_delay, byte);
        p.changed.notify_all(); // room in the buffer, an echo to send
        const double until = p.sending_until;
        const bool pause = m.opt.pause_for > 0 && p.delivered + p.garbled == m.opt.pause_after;
        hold.unlock();
        const double wait = until - now();
        if (wait > 0)
            usleep(static_cast<useconds_t>(wait * 1e6));
        if (pause) {
            note("port %d pause %.3f s", p.index, m.opt.pause_for);
            usleep(static_cast<useconds_t>(m.opt.pause_for * 1e6));
            streaming = false;
        }
        hold.lock();
    }
}

// The loopback's receive side: the bytes that came back go to the host in
// bulk IN packets, each once it is full or its first byte has waited the
// chip's timer, behind the chip's line status bytes where it sends them.
// A write ends once the host has read the packet.
void bulk_in(model &m, port &p, int fd, std::size_t packet)
{
    no_signals();
    real_time(uart_priority);
    const std::size_t status = m.c.rx_status;
    const std::size_t room = m.opt.rx_packet != 0 ? m.opt.rx_packet : packet - status;
    std::unique_lock<std::mutex> hold(p.lock);
    while (!m.quit) {
        p.changed.wait(hold, [&] { return m.quit || !p.echo.empty(); });
        if (m.quit)
            break;
        const double timer = m.opt.rx_timer >= 0 ? m.opt.rx_timer : p.rx_timer;
        const double send_at = p.echo.front().first + timer;
        // Ready bytes up to a packet, or the timer's end.
        const auto ready = [&] {
            const double t = now();
            std::size_t n = 0;
            while (n < p.echo.size() && n < room && p.echo[n].first <= t)
                ++n;
            return n;
        };
        std::size_t n = ready();
        while (n < room && now() < send_at && !m.quit) {
            const double next = n < p.echo.size() ? p.echo[n].first : send_at;
            hold.unlock();
            const double wait = std::min(next, send_at) - now();
            usleep(static_cast<useconds_t>(std::max(wait, 0.0005) * 1e6));
            hold.lock();
            n = ready();
        }
        if (n == 0)
            continue;
        bytes out(status, 0);
        if (status == 2) { // FTDI: the modem status, then the line status (buffer and transmitter empty)
            out[0] = 0x01;
            out[1] = 0x60;
        }
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(p.echo[i].second);
        p.echo.erase(p.echo.begin(), p.echo.begin() + static_cast<long>(n));
        hold.unlock();
        const ssize_t w = write(fd, out.data(), out.size());
        hold.lock();
        note("port %d echo %zu%s", p.index, n, w < 0 ? " lost" : "");
    }
}

// How late a chip that strays (--late) takes its next packet once it has
// room: at once, 10 to 40 ms (more than half the times) or 100 ms (one in
// twenty), drawn as tests/tail_test.cpp draws them, from a fixed seed, so
// that every run strays alike.
double lateness(uint32_t &seed)
{
    const auto draw = [&](uint32_t n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) % n;
    };
    const uint32_t d = draw(100);
    if (d < 5)
        return 0.100;
    return d < 60 ? 0.010 + 0.001 * static_cast<double>(draw(31)) : 0;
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
    uint32_t seed = 12345;
    while (!m.quit) {
        bool was_full = false;
        {
            std::unique_lock<std::mutex> hold(p.lock);
            was_full = !p.room_for(size);
            p.changed.wait(hold, [&] { return m.quit || (p.take && p.room_for(size)); });
            if (m.quit)
                break;
        }
        // A late chip: the host's packet waits while the room is there,
        // and the packets behind it then come in one after another.
        if (m.opt.late && was_full)
            if (const double wait = lateness(seed); wait > 0)
                usleep(static_cast<useconds_t>(wait * 1e6));
        const ssize_t n = read(fd, packet.data(), packet.size());
        if (n < 0) {
            usleep(10000);
            continue;
        }
        const std::lock_guard<std::mutex> hold(p.lock);
        p.buffer.insert(p.buffer.end(), packet.begin(), packet.begin() + n);
        p.most_held = std::max(p.most_held, p.buffer.size() + (now() < p.sending_until ? 1 : 0));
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

void start_echo(model &m, port &p, int fd, uint16_t size)
{
    std::thread(bulk_in, std::ref(m), std::ref(p), fd, static_cast<std::size_t>(size)).detach();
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
