// SPDX-License-Identifier: MIT
#include "check.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <numeric>

namespace {

constexpr double stall_limit = 10, slack = 5;
constexpr double char_time = 10.0 / 1200;

const char *const messages[] = {" Error on opening serial device!", " Error on writing to serial device!",
                                " Error on opening file '", " Error on reading file '"};
const char opening[] = " Error on opening serial device!";
const char writing[] = " Error on writing to serial device!";

const char *progress(const std::string &action)
{
    if (action == "test")
        return "   transmission test...";
    if (action == "erase")
        return "   erasing...";
    if (action == "write")
        return "   writing...";
    return "   verifying...";
}

std::vector<std::string> lines_of(const std::string &out)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    if (at < out.size())
        lines.push_back(out.substr(at));
    return lines;
}

// The last line that is not empty.
std::string last_line(const std::string &out)
{
    const auto lines = lines_of(out);
    for (auto l = lines.rbegin(); l != lines.rend(); ++l)
        if (!l->empty())
            return *l;
    return "";
}

bool one_of_the_messages(const std::string &line)
{
    return std::any_of(std::begin(messages), std::end(messages),
                       [&](const char *m) { return line.rfind(m, 0) == 0; });
}

std::string status_text(const finished &f)
{
    return f.signal != 0 ? "signal " + std::to_string(f.signal) : "status " + std::to_string(f.status);
}

// How many of the run's frames it said were on their way whole: each
// action begun after another says the one before it went out; a count
// printed says the port took its own frame, which then arrives, unless the
// run ends with the write error: a stalled or hung-up line, whose queue
// zelmu throws away.
std::size_t reported_whole(const zelmu_run &z)
{
    std::size_t begun = 0, counted = 0;
    for (const std::string &line : lines_of(z.result.out)) {
        if (begun < z.actions.size() && line == progress(z.actions[begun]))
            ++begun;
        if (line.rfind("    -> ", 0) == 0)
            counted = begun;
    }
    const std::size_t gone = begun > 0 ? begun - 1 : 0;
    return last_line(z.result.out) == writing ? gone : std::max(gone, counted);
}

std::size_t payload_size(const zelmu_run &z, const std::string &op)
{
    return op == "test" ? 255 : op == "erase" ? 0 : z.image_size;
}

// Whether the frame event is the action of the run arrived whole.
bool whole(const nlohmann::json &f, const zelmu_run &z, const std::string &op)
{
    // A verify's "ok" is its match, judged apart.
    return f.value("op", "") == op && (op == "verify" || f.value("ok", false)) &&
           f.value("bytes", std::size_t{0}) == payload_size(z, op);
}

} // namespace

void run_findings::expect(bool ok, const std::string &what)
{
    ++checked;
    if (!ok)
        violations.push_back(what);
}

namespace {

// The checks of one zelmu on its own: status, output, stderr, locks, time.
void check_zelmu(const plan &p, const zelmu_run &z, const char *who, bool may_fail, int signal,
                 double stalled, run_findings &v)
{
    const finished &r = z.result;
    const std::string me = std::string(who) + ": ";
    v.expect(r.err.empty(), me + "stderr not empty: " + r.err.substr(0, 80));
    const bool complete = r.signal == 0 && r.status == 0;
    if (complete) {
        // The settles' seconds. (The emulator's sessions cannot show them:
        // it may count a settle's close and reopen as none when their
        // events come late.)
        const auto settles_asked = std::count(z.actions.begin(), z.actions.end(), "erase") +
                                   std::count(z.actions.begin(), z.actions.end(), "write");
        v.expect(r.seconds >= static_cast<double>(settles_asked),
                 me + "took " + std::to_string(r.seconds) + " s for " + std::to_string(settles_asked) +
                     " settles");
        if (z.output_seen)
            v.expect(r.out.size() >= 2 && r.out.substr(r.out.size() - 2) == "\n\n",
                     me + "status 0 without its end");
    } else if (r.signal != 0) {
        v.expect(r.signal == signal, me + "ended by " + status_text(r) + ", no such signal sent");
    } else {
        v.expect(may_fail && r.status == 1, me + "ended with " + status_text(r));
        if (z.output_seen)
            v.expect(one_of_the_messages(last_line(r.out)),
                     me + "status 1 with last line '" + last_line(r.out) + "'");
    }
    v.expect(!z.lock_file_left || r.signal == SIGKILL, me + "left its lock file");
    v.expect(!z.temporary_left || r.signal == SIGKILL, me + "left an LTMP. file");
    // The bound: wire time, settles, stall limit and slack; the stall of a
    // stopped peer or a stopped zelmu is within the stall limit.
    const double wire =
        std::accumulate(z.actions.begin(), z.actions.end(), 0.0, [&](double sum, const std::string &a) {
            return sum + static_cast<double>(3 + payload_size(z, a)) * char_time;
        });
    const double settles = static_cast<double>(std::count(z.actions.begin(), z.actions.end(), "erase") +
                                               std::count(z.actions.begin(), z.actions.end(), "write"));
    const double bound =
        wire + settles + stall_limit + slack + (p.fault == fault::stop_and_go ? p.length : 0) + stalled;
    v.expect(r.seconds <= bound,
             me + "took " + std::to_string(r.seconds) + " s, more than " + std::to_string(bound));
}

// The frames of the log that are frames.
std::vector<nlohmann::json> frames_of(const std::vector<nlohmann::json> &log)
{
    std::vector<nlohmann::json> frames;
    std::copy_if(log.begin(), log.end(), std::back_inserter(frames),
                 [](const nlohmann::json &e) { return e.value("event", "") == "frame"; });
    return frames;
}

// The mismatches a verify of the image finds on the chip as the run leaves
// it: none after a write, else every byte of the image not 0xFF.
std::size_t expected_mismatches(const zelmu_run &z, const std::vector<unsigned char> &image)
{
    if (std::find(z.actions.begin(), z.actions.end(), "write") != z.actions.end())
        return 0;
    return static_cast<std::size_t>(
        std::count_if(image.begin(), image.end(), [](unsigned char b) { return b != 0xFF; }));
}

// The frames of a complete run, from at: each whole and in order, each
// after an erase or a write once the chip was done (a frame that came
// sooner is lost). Returns where they end.
std::size_t check_complete_frames(const plan &p, const zelmu_run &z,
                                  const std::vector<nlohmann::json> &frames, std::size_t at, const char *who,
                                  run_findings &v)
{
    const std::string me = std::string(who) + ": ";
    for (const std::string &a : z.actions) {
        std::string frame = me;
        frame.append("the ").append(a).append(" frame");
        v.expect(at < frames.size(), frame + " never arrived");
        if (at >= frames.size())
            return at;
        const nlohmann::json &f = frames[at++];
        v.expect(whole(f, z, a), frame.append(" arrived as ").append(f.dump()));
        if (a == "verify" && z.image_size == p.image.size())
            v.expect(f.value("mismatches", std::size_t{0}) == expected_mismatches(z, p.image),
                     me + "verify found " + f.dump());
        if (a == "write")
            v.expect(f.value("beyond", std::size_t{1}) == 0, me + "write went past the chip: " + f.dump());
    }
    return at;
}

// The frames of a run that did not complete, from at: those it reported
// sent are whole, the rest are the next of its actions in order, the last
// of them possibly cut short. Returns where they end.
std::size_t check_partial_frames(const zelmu_run &z, const std::vector<nlohmann::json> &frames,
                                 std::size_t at, bool lossless, const char *who, run_findings &v)
{
    const std::string me = std::string(who) + ": ";
    const std::size_t reported = reported_whole(z);
    std::size_t k = 0;
    for (; k < z.actions.size() && at < frames.size(); ++k, ++at) {
        const nlohmann::json &f = frames[at];
        if (frames[at].value("op", "") != z.actions[k])
            break;
        if (k < reported && lossless)
            v.expect(whole(f, z, z.actions[k]),
                     me + "the " + z.actions[k] + " frame, reported sent, arrived as " + f.dump());
    }
    if (lossless)
        v.expect(k >= reported,
                 me + std::to_string(reported) + " frames reported sent, " + std::to_string(k) + " arrived");
    return at;
}

long baud_of(speed_t s)
{
    switch (s) {
    case B1200:
        return 1200;
    case B9600:
        return 9600;
    case B38400:
        return 38400;
    default:
        return -1;
    }
}

bool restored(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

bool working(const termios &t)
{
    return cfgetospeed(&t) == B1200 && cfgetispeed(&t) == B1200 && !(t.c_oflag & OPOST) &&
           !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
}

bool completed(const zelmu_run &z)
{
    return z.result.signal == 0 && z.result.status == 0;
}

} // namespace

namespace {

// The frames the emulator took, its verdict and the chip's flash.
void check_frames(const plan &p, const observed &o, bool must_fail, run_findings &v)
{
    const bool complete = completed(o.main);
    const auto frames = frames_of(o.log);
    std::size_t at = 0;
    if (must_fail) {
        v.expect(frames.empty(),
                 "a refused run sent frames: " + (frames.empty() ? "" : frames.front().dump()));
        at = frames.size();
    } else if (o.other && p.fault == fault::second_zelmu && complete && completed(*o.other) &&
               std::any_of(o.log.begin(), o.log.end(),
                           [](const nlohmann::json &e) { return e.value("event", "") == "joined"; })) {
        // The second came right after the first ended, and wrote before the
        // emulator had read the first one's last bytes: it cannot tell
        // their frames apart, and says so.
        at = frames.size();
    } else if (o.other && p.fault == fault::second_zelmu) {
        // One after the other, never mixed: the complete ones' frames, in
        // either order, and nothing else.
        // A refused one sent nothing.
        const zelmu_run *first = &o.main, *second = &*o.other;
        if (!frames.empty() && completed(*second) && frames.front().value("op", "") == "test" &&
            first->actions.front() != "test")
            std::swap(first, second);
        const auto name = [&](const zelmu_run *z) { return z == &o.main ? "zelmu" : "the second zelmu"; };
        if (completed(*first))
            at = check_complete_frames(p, *first, frames, at, name(first), v);
        if (completed(*second))
            at = check_complete_frames(p, *second, frames, at, name(second), v);
    } else {
        // After a hang-up the frames after it went to no emulator, or to a
        // pty that got the number since: what came is judged as a part.
        // The run after a kill sent the last frame: the killed one's are
        // those before it.
        std::vector<nlohmann::json> own = frames;
        if (o.other && completed(*o.other) && !own.empty())
            own.pop_back();
        at = complete && !o.lossy ? check_complete_frames(p, o.main, own, at, "zelmu", v)
                                  : check_partial_frames(o.main, own, at, !o.lossy, "zelmu", v);
        if (o.other) {
            v.expect(at == own.size(),
                     "zelmu: frames never sent: " + (at < own.size() ? own[at].dump() : ""));
            at = check_complete_frames(p, *o.other, frames, own.size(), "the run after the kill", v);
        }
    }
    if (!o.lossy)
        v.expect(at == frames.size(), "frames never sent: " + (at < frames.size() ? frames[at].dump() : ""));

    // The emulator's verdict and the chip, for a run whose frames all came.
    const bool all_complete = complete && (!o.other || completed(*o.other));
    const bool joined = std::any_of(o.log.begin(), o.log.end(),
                                    [](const nlohmann::json &e) { return e.value("event", "") == "joined"; });
    if (!o.lossy && all_complete && !(joined && p.fault == fault::second_zelmu)) {
        const bool verify_fails = p.verify && !p.test && expected_mismatches(o.main, p.image) > 0;
        bool end_ok = false;
        for (const auto &e : o.log)
            if (e.value("event", "") == "end")
                end_ok = e.value("ok", false);
        v.expect(end_ok == !verify_fails,
                 "the emulator's verdict is " + std::string(end_ok ? "OK" : "not OK"));
        v.expect((o.emulator_status == 0) == !verify_fails,
                 "the emulator exited with " + std::to_string(o.emulator_status));
        if (p.write && !p.test) {
            std::vector<unsigned char> want(4096, 0xFF);
            std::copy(p.image.begin(), p.image.end(), want.begin());
            v.expect(o.flash && *o.flash == want, "the chip does not hold the image after the write");
        }
    }
    for (const auto &e : o.log)
        if (!o.lossy && e.value("event", "") == "line" && e.contains("ok"))
            v.expect(e.value("ok", false), "a wrong line: " + e.dump());
}

} // namespace

void check(const plan &p, const observed &o, run_findings &v)
{
    const finished &r = o.main.result;
    const bool complete = completed(o.main);
    const bool before = p.at == 0; // a sharer there before zelmu started

    // What may end the run otherwise than completely, by the fault.
    bool may_fail = false, must_fail = false;
    int signal = 0;
    switch (p.fault) {
    case fault::ending_signal:
        signal = p.signal;
        break;
    case fault::stall:
        may_fail = p.length > 8; // past the stall limit, or near it on a busy machine
        break;
    case fault::hang_up:
    case fault::second_zelmu:
    case fault::stdout_full:
    case fault::few_files:
        may_fail = true;
        break;
    case fault::flock_holder:
    case fault::exclusive_holder:
    case fault::lock_live:
    case fault::lock_fifo:
    case fault::lock_symlink:
        may_fail = true;
        must_fail = before;
        break;
    case fault::lock_dead:
    case fault::lock_garbage:
        may_fail =
            !before; // taken over when there before; put in place mid-run, zelmu may see it at a settle
        break;
    case fault::stdout_closed:
        signal = SIGPIPE;
        break;
    case fault::stop_and_go:
        // The kernel hangs up a process group that is left orphaned while
        // one of its members is stopped: the soak's own, when whoever
        // started it ends meanwhile.
        signal = SIGHUP;
        break;
    case fault::kill:
        signal = SIGKILL;
        break;
    default:
        break;
    }
    check_zelmu(p, o.main, "zelmu", may_fail, signal, o.machine_stall, v);
    if (must_fail) {
        v.expect(r.signal == 0 && r.status == 1, "zelmu: a held port not refused: " + status_text(r));
        if (o.main.output_seen)
            v.expect(last_line(r.out) == opening,
                     "zelmu: a held port refused with '" + last_line(r.out) + "'");
    }
    if (p.fault == fault::stall && !complete && r.signal == 0 && o.main.output_seen)
        v.expect(last_line(r.out) == writing, "zelmu: a stall ended with '" + last_line(r.out) + "'");
    if (o.other) {
        const bool after_kill = p.fault == fault::kill;
        check_zelmu(p, *o.other, after_kill ? "the run after the kill" : "the second zelmu", !after_kill, 0,
                    o.machine_stall, v);
        if (after_kill)
            v.expect(completed(*o.other), "the run after the kill did not take the stale lock over: " +
                                              status_text(o.other->result) + " " +
                                              last_line(o.other->result.out));
        else
            v.expect(complete || completed(*o.other), "neither of two zelmus on one port completed");
    }

    // The frames, the verdict and the chip, unless the machine stalled
    // the emulator's reader.
    // A zelmu stopped between its open and its settings holds the port
    // with the settings it found when the emulator samples them (0.3 s
    // after the open): the emulator judges the line by those, though
    // zelmu set its own before it wrote.
    const bool sampled_before_settings =
        p.fault == fault::stop_and_go &&
        std::any_of(o.log.begin(), o.log.end(), [&](const nlohmann::json &e) {
            return e.value("event", "") == "line" && !e.value("ok", true) &&
                   e.value("baud", 0L) == baud_of(cfgetospeed(&o.before));
        });
    v.frames_unjudged = o.machine_stall >= 1.0 || sampled_before_settings;
    if (!v.frames_unjudged)
        check_frames(p, o, must_fail, v);

    // The port and the lock folder.
    if (o.port_seen) {
        // A hang-up kills zelmu's descriptors, and with them its way to take
        // its mark off: on a port that another descriptor holds open (the
        // pty's master here) the mark stays until that one closes.
        if (p.fault != fault::hang_up)
            v.expect(o.exclusive == o.holder_exclusive,
                     o.exclusive ? "the port was left exclusive" : "a holder's exclusive mark was taken off");
        const bool killed = r.signal == SIGKILL;
        if (complete && (!o.other || completed(*o.other)) && !killed)
            v.expect(restored(o.after, o.before), "the port's settings were not put back");
        else
            v.expect(restored(o.after, o.before) || working(o.after), "the port's settings are neither");
    }
    if (o.foreign_placed)
        v.expect(o.foreign_intact, "a lock file of another program was removed or changed");
}
