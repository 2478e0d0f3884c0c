// SPDX-License-Identifier: MIT
// zelmu-adapter CHIP [OPTION...]: a USB-serial adapter chip, played inside
// a test guest on the dummy_hcd controller (model.h says how and why).
//
// The command line, the chip plugged in, its control requests answered on
// ep0 until SIGTERM or the unplug, the totals. Options:
//   --buffer N        the chip's transmit buffer in bytes (default per chip)
//   --purge-on-init   a CH340 that loses its buffer whenever the driver
//                     rewrites its speed, as the ch341 driver warns some do
//   --cts-low         CTS held low (the far end not ready)
//   --cts-low-for S   CTS low for S seconds once the chip has taken its
//                     first byte (or the count --cts-low-after N gives),
//                     then up: a far end that was busy for a while
//   --baud-error P    the UART's clock P per cent off (-2: 1176 baud
//                     where the driver set 1200)
//   --drift P         the UART's clock changing by P per cent a minute
//                     from the model's start (-2: 2 % slower each minute)
//   --late            once full, the chip takes its next packet late
//                     (10 to 40 ms after it has room, now and then
//                     100 ms), then the packets it has room for in a burst
//   --room-block N    the UART frees room N bytes at a time
//   --stall           take no data at all
//   --unplug-at N     disconnect once the chip has taken N bytes and the
//                     driver has reopened the port after them
//   --loopback        a wire from TXD to RXD: what leaves the UART comes
//                     back on the bulk IN endpoint, --rx-delay S after its
//                     end on the wire (default 0.002), in packets of
//                     --rx-packet N bytes (default the endpoint's), each
//                     sent when full or --rx-timer S after its first byte
//                     (default the chip's: 20 ms on the CH340, the FTDI's
//                     latency timer, none on the others)
//   --pause-for S --pause-after N
//                     the UART stops for S seconds once it has sent N bytes
//   --log FILE        where the log goes (default stdout)
//
// SIGUSR1 logs "mark": the guest sends it the moment zelmu has ended, so
// that zelmu's end is on the log's clock.
#include "chips.h"
#include "functionfs.h"
#include "gadgetfs.h"
#include "log.h"
#include "model.h"
#include "port.h"
#include "usb.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/usb/functionfs.h>
#include <linux/usb/gadgetfs.h>
#include <mutex>
#include <string>
#include <sys/select.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> terminate_requested{false};
void on_term(int)
{
    terminate_requested = true;
}

// The time of the last SIGUSR1, until the watcher has logged it.
// clock_gettime is safe in a handler; a lock-free atomic can be stored there.
std::atomic<double> marked{0};
static_assert(std::atomic<double>::is_always_lock_free);
void on_mark(int)
{
    marked = now();
}

// Logs the mark, where one came since the last look.
void log_mark()
{
    if (const double t = marked.exchange(0); t > 0)
        note_at(t, "mark");
}

// Raises CTS where it was low for a while and its time has come.
void raise_cts(port &p)
{
    const std::lock_guard<std::mutex> hold(p.lock);
    if (p.cts_up_at > 0 && now() >= p.cts_up_at) {
        p.cts = true;
        p.cts_up_at = 0;
        note("port %d cts up", p.index);
        p.changed.notify_all();
    }
}

// Watches for the end, for the mark, for CTS's time to rise and for the
// moment of --unplug-at: once the chip has taken that many bytes, the next
// time the driver raises DTR (a reopen) and a third of a second later, so
// that zelmu is inside its settle's wait.
void watch(const model &m)
{
    int rises = -1;
    while (!terminate_requested) {
        log_mark();
        for (port *p : m.ports)
            raise_cts(*p);
        if (m.opt.unplug_at >= 0) {
            port &p = *m.ports[0];
            std::unique_lock<std::mutex> hold(p.lock);
            if (rises < 0 && p.taken >= m.opt.unplug_at)
                rises = p.dtr_rises;
            if (rises >= 0 && p.dtr_rises > rises && now() > p.dtr_rose + 0.3) {
                hold.unlock();
                note("unplug");
                return;
            }
        }
        usleep(20000);
    }
    // The guest sends SIGTERM 20 to 45 ms after the mark, once its stty has
    // read the port: often within the same look, and the end comes first
    // there. A mark that came before it is the run's end all the same.
    log_mark();
    for (port *p : m.ports)
        drain(*p, 10);
}

int usage()
{
    std::fputs("usage: zelmu-adapter CHIP [--buffer N] [--purge-on-init] [--cts-low] [--cts-low-for S] "
               "[--cts-low-after N] [--baud-error P] [--drift P] [--late] [--room-block N] [--stall] "
               "[--unplug-at N] [--loopback] [--rx-delay S] "
               "[--rx-packet N] [--rx-timer S] [--pause-for S --pause-after N] [--log FILE]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const chip *c = nullptr;
    for (const chip &ch : chips())
        if (ch.name == std::string(argv[1]))
            c = &ch;
    if (c == nullptr)
        return usage();
    options opt;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--buffer" && has_value)
            opt.buffer = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--purge-on-init")
            opt.purge_on_init = true;
        else if (a == "--cts-low")
            opt.cts_low = true;
        else if (a == "--cts-low-for" && has_value)
            opt.cts_low_for = std::strtod(argv[++i], nullptr);
        else if (a == "--cts-low-after" && has_value)
            opt.cts_low_after = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--baud-error" && has_value)
            opt.baud_error = std::strtod(argv[++i], nullptr);
        else if (a == "--drift" && has_value)
            opt.drift = std::strtod(argv[++i], nullptr);
        else if (a == "--late")
            opt.late = true;
        else if (a == "--room-block" && has_value)
            opt.room_block = std::max(1UL, std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--stall")
            opt.stall = true;
        else if (a == "--unplug-at" && has_value)
            opt.unplug_at = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--loopback")
            opt.loopback = true;
        else if (a == "--rx-delay" && has_value)
            opt.rx_delay = std::strtod(argv[++i], nullptr);
        else if (a == "--rx-packet" && has_value)
            opt.rx_packet = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--rx-timer" && has_value)
            opt.rx_timer = std::strtod(argv[++i], nullptr);
        else if (a == "--pause-for" && has_value)
            opt.pause_for = std::strtod(argv[++i], nullptr);
        else if (a == "--pause-after" && has_value)
            opt.pause_after = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--log" && has_value) {
            logfile = std::fopen(argv[++i], "w");
            if (logfile == nullptr)
                return usage();
        } else
            return usage();
    }
    model m(*c, opt);
    for (int i = 0; i < c->ports; ++i) {
        port *p = new port;
        p->index = i;
        p->capacity = opt.buffer != 0 ? opt.buffer : c->buffer;
        p->cts = !opt.cts_low;
        p->clock = 1 + opt.baud_error / 100;
        p->drift = opt.drift / 100 / 60;
        p->began = now();
        p->take = !opt.stall;
        p->rx_timer = c->rx_timer;
        m.ports.push_back(p);
    }
    note("chip %s %04x:%04x buffer %zu%s%s%s clock %+.2f%% cts low for %.2f s after %ld%s drift %+.2f%% a "
         "minute%s room block %zu",
         c->name, c->vendor, c->product, m.ports[0]->capacity, opt.purge_on_init ? " purge-on-init" : "",
         opt.cts_low ? " cts-low" : "", opt.stall ? " stall" : "", opt.baud_error, opt.cts_low_for,
         opt.cts_low_after, opt.loopback ? " loopback" : "", opt.drift, opt.late ? " late" : "",
         opt.room_block);

    // Where the log's clock stands on CLOCK_MONOTONIC, for programs whose
    // own times are on it.
    note("monotonic %.6f", now());

    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_mark;
    sigaction(SIGUSR1, &sa, nullptr);

    // A chip with class descriptors is a gadgetfs device, as FunctionFS
    // takes none (model.h).
    const bool gadgetfs = std::any_of(c->interfaces.begin(), c->interfaces.end(),
                                      [](const interface_desc &i) { return !i.class_descriptors.empty(); });
    std::string gadget;
    if (!(gadgetfs ? gadgetfs_plug(m) : functionfs_plug(m, gadget)))
        return 2;

    real_time(ep0_priority);
    std::thread watcher([&] {
        no_signals();
        watch(m);
        m.quit = true;
    });
    while (!m.quit) {
        // A short poll, so that the end is noticed without a request.
        // Both event records hold the setup packet first; the type follows.
        union {
            usb_functionfs_event ffs[4];
            usb_gadgetfs_event gfs[4];
        } events;
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(m.ep0, &fds);
        timeval tv{0, 100000};
        if (select(m.ep0 + 1, &fds, nullptr, nullptr, &tv) <= 0)
            continue;
        const ssize_t n = read(m.ep0, &events, gadgetfs ? sizeof events.gfs : sizeof events.ffs);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EIDRM)
                continue;
            note("error ep0: %s", std::strerror(errno));
            break;
        }
        const std::size_t count =
            static_cast<std::size_t>(n) / (gadgetfs ? sizeof events.gfs[0] : sizeof events.ffs[0]);
        for (std::size_t i = 0; i < count; ++i) {
            if (gadgetfs && events.gfs[i].type == GADGETFS_SETUP)
                answer_request(m, events.gfs[i].u.setup);
            else if (!gadgetfs && events.ffs[i].type == FUNCTIONFS_SETUP)
                answer_request(m, events.ffs[i].u.setup);
            else if (gadgetfs ? events.gfs[i].type == GADGETFS_DISCONNECT
                              : events.ffs[i].type == FUNCTIONFS_DISABLE)
                note("disconnected");
        }
    }
    watcher.join();
    for (port *p : m.ports) {
        const std::lock_guard<std::mutex> hold(p->lock);
        note("port %d total taken %ld delivered %ld garbled %ld purged %ld left %zu held most %zu", p->index,
             p->taken, p->delivered, p->garbled, p->purged, p->buffer.size(), p->most_held);
        p->changed.notify_all();
    }
    std::fflush(logfile);
    // Unbound from the controller, the device is gone from the bus; a
    // gadgetfs device goes when its file is closed, at the exit.
    if (!gadgetfs)
        functionfs_unplug(gadget);
    _exit(0);
}
