// SPDX-License-Identifier: MIT
#include "programmer.h"

#include "line.h"
#include "text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

// How long the chip works after an erase or a write frame has ended.
constexpr double busy_seconds = 0.5;

// A session open this long had its settings sampled by the peer, unless
// the peer fell behind: the probe's time, and a tenth of a second for a
// close that came just as the probe was due.
constexpr double sampled_by = std::chrono::duration<double>(pty_peer::settle_probe).count() + 0.1;

// The record of a frame whose work the flash file could not keep.
event unsaved()
{
    return {{"problem", "unsaved"}};
}

// The payload of a test frame: 0x01 to 0xFF.
const bytes &test_payload()
{
    static const bytes pattern = [] {
        bytes p;
        for (unsigned v = 1; v <= 0xFF; ++v)
            p.push_back(static_cast<unsigned char>(v));
        return p;
    }();
    return pattern;
}

// Where the first frame header of a session begins: a sync pair and an
// opcode the programmer knows; the session's size where there is none.
std::size_t first_header(const bytes &b)
{
    for (std::size_t k = 0; k + wire::header_size <= b.size(); ++k)
        if (b[k] == wire::sync[0] && b[k + 1] == wire::sync[1] && wire::op_name(b[k + 2]))
            return k;
    return b.size();
}

// The session without its first n bytes, their arrival times kept.
session without_first(const session &s, std::size_t n)
{
    session rest = s;
    rest.bytes.erase(rest.bytes.begin(), rest.bytes.begin() + static_cast<long>(n));
    rest.arrivals.clear();
    for (std::size_t i = 0; i < s.arrivals.size(); ++i) {
        const std::size_t to = i + 1 < s.arrivals.size() ? s.arrivals[i + 1].second : s.bytes.size();
        if (to > n)
            rest.arrivals.emplace_back(s.arrivals[i].first, std::max(s.arrivals[i].second, n) - n);
    }
    rest.closes.clear();
    for (std::size_t at : s.closes)
        if (at >= n)
            rest.closes.push_back(at - n);
    if (!rest.arrivals.empty())
        rest.first_byte = rest.arrivals.front().first;
    return rest;
}

} // namespace

void programmer::started(const std::string &port)
{
    say(format("zelmu-emu: %s (%zu bytes of flash) on %s", chip_.model().name, chip_.model().flash_size,
               port.c_str()),
        {{"event", "start"},
         {"chip", chip_.model().name},
         {"flash_size", chip_.model().flash_size},
         {"port", port}});
}

void programmer::session_ended(const session &whole, double stopped_at)
{
    const std::size_t index = sessions_++;
    // After a session not carried out, the next one may begin inside the
    // frame whose start that one took in: those bytes are the rest of the
    // lost session, not a frame of their own, and judged as one they
    // would be a fault that no sender made.
    const bool after_lost = after_lost_;
    after_lost_ = false;
    const std::size_t rest = after_lost ? first_header(whole.bytes) : 0;
    if (rest > 0)
        say(format("line: %s before the first frame are the rest of the last session's, not carried out",
                   count_of(rest, "byte").c_str()),
            {{"event", "rest"}, {"session", index}, {"bytes", rest}});
    const session &s = rest > 0 ? without_first(whole, rest) : whole;
    const std::vector<wire::frame> frames = wire::split(s);
    if ((s.mixed || s.joined) && !plausible(frames, s.closed)) {
        after_lost_ = true;
        // Whatever frames the bytes hold, they are not the ones either
        // sender meant, and a programmer would burn garbage from them.
        const std::string bytes = count_of(s.bytes.size(), "byte");
        ++(s.mixed ? tally_.mixed : tally_.joined);
        if (s.mixed)
            say(format("line: two senders on the line at once: their bytes are mixed (%s, not carried out)",
                       bytes.c_str()),
                {{"event", "mixed"}, {"session", index}, {"bytes", s.bytes.size()}});
        else
            say(format("line: the next sender wrote before this one's bytes were read: their bytes are "
                       "joined (%s, not carried out)",
                       bytes.c_str()),
                {{"event", "joined"}, {"session", index}, {"bytes", s.bytes.size()}});
        return;
    }
    std::string garbled;
    if (check_line_ && !s.settled && s.closed - s.opened >= sampled_by) {
        // Long enough to be judged, yet the peer did not get to sample its
        // settings: say so rather than count it with the judged ones.
        ++tally_.unjudged;
        say("line: not judged, the settings of this session were not sampled in time",
            {{"event", "line"}, {"session", index}, {"judged", false}});
    }
    if (check_line_ && s.settled && s.bytes.empty() && !line_problem(*s.settled).empty()) {
        // An opener that wrote nothing (flock PORT sleep 1, a terminal
        // program started and quit) gave the programmer no byte to misread,
        // whatever its settings: said, and not counted as a wrong line.
        log_.write({{"event", "line"}, {"session", index}, {"judged", false}, {"bytes", 0}});
        say("line: an opener sent nothing, so its settings did no harm: " + line_problem(*s.settled), {});
    } else if (check_line_ && s.settled) {
        ++tally_.judged;
        garbled = line_problem(*s.settled);
        log_.write({{"event", "line"},
                    {"session", index},
                    {"ok", garbled.empty()},
                    {"baud", baud(cfgetospeed(&*s.settled))},
                    {"output_processing", (s.settled->c_oflag & OPOST) != 0},
                    {"two_stop_bits", (s.settled->c_cflag & CSTOPB) != 0}});
        if (!garbled.empty()) {
            ++tally_.wrong_lines;
            say("line: WRONG settings, " + garbled + "; the programmer listens at 1200 baud 8N1", {});
        }
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // A frame ends at the next idle gap, or with the session.
        const double end = i + 1 < frames.size() || s.closed < 0 ? frames[i].end + wire::idle_gap : s.closed;
        if (i + 1 == frames.size() && s.closed < 0 && stopped_at >= 0 && cut_off(frames[i], stopped_at))
            cut(frames[i], index);
        else
            handle(frames[i], index, end, garbled);
    }
}

// Whether a frame of a session still open at the stop was still coming
// in: a header that announced a payload yet to come, or bytes that were
// arriving as the stop came, with no idle gap after them to end it.
bool programmer::cut_off(const wire::frame &f, double stopped_at)
{
    const bool awaits_payload = f.raw.size() == wire::header_size && f.header_ok() && wire::op_name(f.op()) &&
                                wire::takes_payload(f.op());
    return awaits_payload || stopped_at - f.end < wire::idle_gap;
}

void programmer::cut(const wire::frame &f, std::size_t session)
{
    ++tally_.frames;
    ++tally_.cut;
    const char *name = f.header_ok() ? wire::op_name(f.op()) : nullptr;
    report(name ? name : "unknown", false, session, f,
           format("%s: CUT OFF, the emulator was stopped while it came in (%s), not carried out",
                  name ? name : "frame", count_of(f.raw.size(), "byte").c_str()),
           {{"problem", "cut"}});
}

bool programmer::finished(bool frames_expected, bool port_named)
{
    if (frames_expected && !port_named)
        tally_.port_unnamed = true;
    for (const std::string &line : advice(tally_, chip_.model()))
        say(line, {});
    say(verdict_line(tally_, frames_expected), end_event(tally_, frames_expected));
    return passed(tally_, frames_expected);
}

// Whether frames are what one sender meant: each well formed, the test
// whole, none while the chip works. Bytes of two senders that pass this
// are as a programmer would take them.
bool programmer::plausible(const std::vector<wire::frame> &frames, double closed) const
{
    double busy_until = busy_until_;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const wire::frame &f = frames[i];
        if (!f.header_ok() || !wire::op_name(f.op()) || f.start < busy_until)
            return false;
        // Another frame's header inside: a frame of the other sender.
        for (std::size_t k = wire::header_size; k + 2 < f.raw.size(); ++k)
            if (f.raw[k] == wire::sync[0] && f.raw[k + 1] == wire::sync[1] && wire::op_name(f.raw[k + 2]))
                return false;
        if (wire::takes_payload(f.op()) != (f.raw.size() > wire::header_size))
            return false;
        if (f.op() == wire::op_test && f.payload() != test_payload())
            return false;
        if (f.op() == wire::op_erase || f.op() == wire::op_write)
            busy_until =
                (i + 1 < frames.size() || closed < 0 ? f.end + wire::idle_gap : closed) + busy_seconds;
    }
    return true;
}

// A null record is a line for people only.
void programmer::say(const std::string &human, const event &record)
{
    std::printf("%s\n", human.c_str());
    std::fflush(stdout);
    if (!record.is_null())
        log_.write(record);
}

// One record of a frame: what it was and what became of it.
void programmer::report(const char *op, bool ok, std::size_t session, const wire::frame &f,
                        const std::string &human, const event &extra)
{
    event record = {{"event", "frame"},
                    {"op", op},
                    {"ok", ok},
                    {"session", session},
                    {"bytes", f.raw.size() - std::min(f.raw.size(), wire::header_size)}};
    record.update(extra);
    say(human, record);
}

// Keeps the flash in its file; false, with the failure reported, if it
// could not be.
bool programmer::save(std::size_t session)
{
    try {
        chip_.save();
        return true;
    } catch (const std::exception &e) {
        ++tally_.failures;
        say(std::string("zelmu-emu: ") + e.what(),
            {{"event", "save"}, {"ok", false}, {"session", session}, {"error", e.what()}});
        return false;
    }
}

void programmer::handle(const wire::frame &f, std::size_t session, double end, const std::string &garbled)
{
    ++tally_.frames;
    const char *name = f.header_ok() ? wire::op_name(f.op()) : nullptr;
    if (!garbled.empty()) {
        ++tally_.lost;
        report(name ? name : "unknown", false, session, f,
               format("%s: LOST, received as garbage over the wrong line settings (%s)",
                      name ? name : "frame", count_of(f.raw.size(), "byte").c_str()));
        return;
    }
    if (!name) {
        ++tally_.malformed;
        const char *why = f.header_ok() ? "unknown opcode" : "bad header";
        report("unknown", false, session, f,
               format("frame: MALFORMED, %s: %s (%s)", why, wire::hex(f.raw).c_str(),
                      count_of(f.raw.size(), "byte").c_str()),
               {{"problem", why}, {"raw", wire::hex(f.raw)}});
        return;
    }
    if (f.start < busy_until_) {
        ++tally_.lost;
        report(name, false, session, f,
               format("%s: LOST, it came %.3f s after the last erase or write ended; the chip was still busy",
                      name, f.start - (busy_until_ - busy_seconds)),
               {{"problem", "busy"}});
        return;
    }
    // A test without its payload is a broken test, told by test().
    if (f.raw.size() <= wire::header_size && wire::takes_payload(f.op()) && f.op() != wire::op_test) {
        ++tally_.malformed;
        report(name, false, session, f, format("%s: MALFORMED, no payload", name), {{"problem", "empty"}});
        return;
    }
    switch (f.op()) {
    case wire::op_erase:
        erase(f, session, end);
        return;
    case wire::op_write:
        write(f, session, end);
        return;
    case wire::op_verify:
        verify(f, session);
        return;
    case wire::op_test:
        test(f, session);
        return;
    }
}

void programmer::erase(const wire::frame &f, std::size_t session, double end)
{
    const bytes payload = f.payload();
    if (!payload.empty()) {
        ++tally_.malformed;
        report("erase", false, session, f,
               format("erase: MALFORMED, %s after the header: %s", count_of(payload.size(), "byte").c_str(),
                      wire::hex(payload).c_str()),
               {{"problem", "payload"}});
        return;
    }
    chip_.erase();
    const bool saved = save(session);
    busy_until_ = end + busy_seconds;
    report("erase", saved, session, f, format("erase: %zu bytes erased to 0xFF", chip_.model().flash_size),
           saved ? event::object() : unsaved());
}

void programmer::write(const wire::frame &f, std::size_t session, double end)
{
    const bytes payload = f.payload();
    const std::size_t size = chip_.model().flash_size;
    chip_.program(payload);
    const bool saved = save(session);
    busy_until_ = end + busy_seconds;
    std::string human = format("write: %s programmed at 0x0000-0x%04zX",
                               count_of(payload.size(), "byte").c_str(), std::min(payload.size(), size) - 1);
    const image_text text = text_format(payload);
    if (payload.size() > size) {
        // Text is the image's fault, whatever its size: a hex file is some
        // 2.8 times the firmware it holds, and zelmu cuts it at 4096 bytes.
        if (text == image_text::none) {
            ++tally_.too_large;
            tally_.largest = std::max(tally_.largest, payload.size());
        }
        human += format("; %s beyond the %zu-byte flash: the address counter wrapped to 0x0000 "
                        "and programmed them over the start",
                        count_of(payload.size() - size, "byte").c_str(), size);
    }
    event extra = {{"last", std::min(payload.size(), size) - 1},
                   {"beyond", payload.size() > size ? payload.size() - size : 0}};
    if (text == image_text::intel_hex) {
        ++tally_.intel_hex;
        extra["text"] = "intel_hex";
    } else if (text == image_text::s_records) {
        ++tally_.s_records;
        extra["text"] = "s_records";
    } else if (text == image_text::plain) {
        ++tally_.plain_text;
        extra["text"] = "plain";
    }
    if (!saved)
        extra.update(unsaved());
    report("write", saved, session, f, human, extra);
}

void programmer::verify(const wire::frame &f, std::size_t session)
{
    const bytes payload = f.payload();
    const std::size_t size = chip_.model().flash_size;
    ++tally_.verifies;
    const verify_result v = chip_.verify(payload);
    std::string beyond = payload.size() > size
                             ? format(" (%s beyond the flash, compared at the wrapped addresses)",
                                      count_of(payload.size() - size, "byte").c_str())
                             : "";
    if (v.mismatches == 0) {
        report("verify", true, session, f,
               format("verify: %s match%s", count_of(payload.size(), "byte").c_str(),
                      payload.size() == 1 ? "es" : "") +
                   beyond,
               {{"mismatches", 0}});
        return;
    }
    ++tally_.mismatched;
    // The address is the chip's; past the flash the payload byte is
    // another number, and both are needed to find it.
    const std::string where = v.offset == v.address
                                  ? format("0x%04zX", v.address)
                                  : format("0x%04zX (payload byte %zu)", v.address, v.offset);
    report("verify", false, session, f,
           format("verify: MISMATCH at %s: flash 0x%02X, sent 0x%02X; %zu of %s differ%s", where.c_str(),
                  v.in_flash, v.sent, v.mismatches, count_of(payload.size(), "byte").c_str(),
                  v.mismatches == 1 ? "s" : "") +
               beyond,
           {{"mismatches", v.mismatches},
            {"first", v.address},
            {"offset", v.offset},
            {"flash", v.in_flash},
            {"sent", v.sent}});
}

void programmer::test(const wire::frame &f, std::size_t session)
{
    const bytes payload = f.payload();
    const std::size_t pattern = test_payload().size();
    std::size_t k = 0;
    while (k < payload.size() && k < pattern && payload[k] == k + 1)
        ++k;
    if (k == pattern && payload.size() == pattern) {
        report("test", true, session, f, "test: 255 bytes 0x01..0xFF arrived whole");
        return;
    }
    ++tally_.broken;
    const std::string where = k < payload.size() && k < pattern
                                  ? format("at byte %zu: expected 0x%02zX, got 0x%02X", k, k + 1, payload[k])
                                  : format("after byte %zu", k);
    const std::size_t extra = payload.size() - std::min(payload.size(), pattern);
    const std::string arrived = extra == 0 ? format("%zu of 255 bytes arrived", payload.size())
                                : extra == 1
                                    ? format("%zu bytes, one more than the pattern", payload.size())
                                    : format("%zu bytes, %zu more than the pattern", payload.size(), extra);
    report("test", false, session, f, format("test: BROKEN %s; %s", where.c_str(), arrived.c_str()),
           {{"broken_at", k}});
}
