// SPDX-License-Identifier: MIT
#include "plan.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <random>

namespace {

constexpr double char_time = 10.0 / 1200; // one character at 1200 baud, 8N1
// A test frame is thus 258 characters, 2.15 s on the wire.
constexpr std::size_t header = 3, test_pattern = 255;

// Indexed by the value of the fault, so the order must be that of the enum. The assertion below
// catches a missing or extra entry, but not two that are swapped.
const char *const names[] = {"none",
                             "ending signal",
                             "harmless signal",
                             "stop and go",
                             "stall",
                             "hang-up",
                             "flock holder",
                             "exclusive holder",
                             "lock of a live process",
                             "lock of a dead PID",
                             "lock FIFO",
                             "lock symlink",
                             "lock garbage",
                             "second zelmu",
                             "stdout closed pipe",
                             "stdout /dev/full",
                             "stdout a file",
                             "RLIMIT_NOFILE 4",
                             "SIGKILL and takeover"};
static_assert(std::size(names) == static_cast<std::size_t>(fault::count));
// Same order as the names above. fault_by_id turns a position in this table back into a fault, so
// a misplaced id would select another fault.
const char *const ids[] = {
    "none",        "ending_signal", "harmless_signal",  "stop_and_go",  "stall",
    "hang_up",     "flock_holder",  "exclusive_holder", "lock_live",    "lock_dead",
    "lock_fifo",   "lock_symlink",  "lock_garbage",     "second_zelmu", "stdout_closed",
    "stdout_full", "stdout_file",   "few_files",        "kill"};
static_assert(std::size(ids) == static_cast<std::size_t>(fault::count));

} // namespace

const char *fault_name(fault f)
{
    return names[static_cast<std::size_t>(f)];
}

const char *fault_id(fault f)
{
    return ids[static_cast<std::size_t>(f)];
}

bool fault_by_id(const std::string &id, fault &f)
{
    // The position found is the value of the fault. An unknown id leaves f as it was and returns
    // false.
    for (std::size_t k = 0; k < std::size(ids); ++k)
        if (id == ids[k]) {
            f = static_cast<fault>(k);
            return true;
        }
    return false;
}

double plan::wire_seconds() const
{
    if (test)
        return static_cast<double>(header + test_pattern) * char_time;
    // An erase is a bare header, while a write and a verify each carry the image: all three with
    // 4096 bytes make 3 + 4099 + 4099 = 8201 characters, about 68.3 s.
    const std::size_t frames =
        (erase ? header : 0) + (write ? header + image.size() : 0) + (verify ? header + image.size() : 0);
    return static_cast<double>(frames) * char_time;
}

std::vector<std::string> plan::arguments(const std::string &image_path) const
{
    std::vector<std::string> a;
    if (test)
        a.emplace_back("-t");
    if (erase)
        a.emplace_back("-e");
    if (write)
        a.emplace_back("-w");
    if (verify)
        a.emplace_back("-v");
    if (!image.empty())
        a.push_back(image_path);
    return a;
}

std::string plan::describe() const
{
    std::string d = test ? "-t" : "";
    // Each flag brings its own leading space; flag + 1 skips it for the first one, giving "-e -v".
    for (auto [on, flag] : {std::pair{erase, " -e"}, {write, " -w"}, {verify, " -v"}})
        if (on && !test)
            d += d.empty() ? flag + 1 : flag;
    char rest[160];
    std::snprintf(rest, sizeof rest, " %zu bytes, %s at %.2f s", image.size(), fault_name(fault), at);
    d += rest;
    if (signal != 0)
        d += std::string(" (signal ") + std::to_string(signal) + ")";
    // Cuts the digits, does not round: 11.987654 becomes "11.98".
    if (length > 0)
        d += " for " + std::to_string(length).substr(0, 5) + " s";
    if (fault == fault::stdout_closed)
        d += " after " + std::to_string(lines) + " lines";
    return d;
}

plan draw(std::uint64_t seed, std::uint64_t number, const std::vector<fault> &kinds)
{
    // Both numbers go in as 32-bit halves, because a seed_seq keeps only 32 bits of each value.
    // With a generator of its own, a plan can be drawn again from seed, number and the same kinds,
    // without the plans before it.
    std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                      static_cast<std::uint32_t>(number), static_cast<std::uint32_t>(number >> 32)};
    std::mt19937_64 rng(seq);
    // Every draw advances the one generator, so adding, dropping or moving one changes what later
    // draws give for the same seed.
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto pick = [&](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };

    plan p;
    p.number = number;
    if (pick(8) == 0) {
        p.test = true;
    } else {
        // One bit per action: 5 is erase and verify. Starting at 1 rules out a run that does
        // nothing.
        const int actions = 1 + pick(7); // a non-empty subset of erase, write, verify
        p.erase = actions & 1;
        p.write = actions & 2;
        p.verify = actions & 4;
    }
    if (!p.test && (p.write || p.verify)) {
        // Log-uniform, so small images are as well covered as large ones: about half are under 64
        // bytes. The clamp below keeps the size within 1 to 4096 whatever the rounding of exp.
        const auto size = static_cast<std::size_t>(std::exp(uniform(0, std::log(4097.0))));
        p.image.resize(std::max<std::size_t>(1, std::min<std::size_t>(size, 4096)));
        std::generate(p.image.begin(), p.image.end(), [&] { return static_cast<unsigned char>(pick(256)); });
    }

    // A kind listed twice is drawn twice as often.
    p.fault =
        kinds.empty() ? fault::none : kinds[static_cast<std::size_t>(pick(static_cast<int>(kinds.size())))];
    // The moment. A pty takes a frame as fast as the peer reads it, so a
    // run lasts about its settles, a second each, and its frames go out at
    // their starts: a moment after the start or a settle's, log-uniform from
    // 0.1 ms to 1.2 s, so that frames, settles and the ends are all hit.
    p.at = pick(p.settles() + 1) + std::exp(uniform(std::log(1e-4), std::log(1.2)));
    switch (p.fault) {
    case fault::ending_signal: {
        const int ending[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, 0};
        p.signal = ending[pick(static_cast<int>(std::size(ending)))];
        // With SIGRTMIN 34 and SIGRTMAX 64, pick gives 0 to 29, hence signals 35 to 64.
        if (p.signal == 0) // a real-time signal, but the first: zelmu's own tick
            p.signal = SIGRTMIN + 1 + pick(SIGRTMAX - SIGRTMIN);
        break;
    }
    case fault::harmless_signal: {
        // Ignored by default, so check still demands a complete run.
        const int harmless[] = {SIGWINCH, SIGCHLD, SIGURG};
        p.signal = harmless[pick(3)];
        break;
    }
    case fault::stop_and_go:
        p.length = uniform(0.05, 3);
        break;
    case fault::stall:
        // Falls on both sides of the stall limit of 10 s in check, which accepts a failed run only
        // above 8 s.
        p.length = uniform(0.5, 12);
        break;
    // An at of exactly 0 is how check knows that the sharer was there first; the moment drawn
    // above is at least about 0.1 ms, so it cannot be taken for that. An exclusive holder is put
    // there first every time.
    case fault::flock_holder:
    case fault::lock_live:
    case fault::lock_dead:
    case fault::lock_fifo:
    case fault::lock_symlink:
    case fault::lock_garbage:
    case fault::exclusive_holder:
        // Half of them there before zelmu starts, half put there during the run.
        if (pick(2) == 0 || p.fault == fault::exclusive_holder)
            p.at = 0;
        break;
    case fault::stdout_closed:
        p.lines = pick(20);
        break;
    default:
        break;
    }
    return p;
}
