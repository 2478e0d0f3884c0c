// SPDX-License-Identifier: MIT
#include "programmer.h"

#include "line.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

// How long the chip works after an erase or a write frame has ended.
constexpr double busy_seconds = 0.5;

// A printf-style wrapper keeps the compiler's format checks, which a
// parameter pack would lose.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) // NOLINT(cert-dcl50-cpp)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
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

void programmer::session_ended(const session &s)
{
    const std::size_t index = sessions_++;
    std::string garbled;
    if (check_line_ && s.settled) {
        garbled = line_problem(*s.settled);
        log_.write({{"event", "line"},
                    {"session", index},
                    {"ok", garbled.empty()},
                    {"baud", baud(cfgetospeed(&*s.settled))},
                    {"parity", (s.settled->c_cflag & PARENB) != 0},
                    {"two_stop_bits", (s.settled->c_cflag & CSTOPB) != 0}});
        if (!garbled.empty()) {
            ++wrong_lines_;
            say("line: WRONG settings, " + garbled + "; the programmer listens at 1200 baud 8N1", {});
        }
    }
    const std::vector<wire::frame> frames = wire::split(s);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // A frame ends at the next idle gap, or with the session.
        const double end = i + 1 < frames.size() || s.closed < 0 ? frames[i].end + wire::idle_gap : s.closed;
        handle(frames[i], index, end, garbled);
    }
}

bool programmer::finished(bool frames_expected)
{
    const bool ok = malformed_ + mismatched_ + broken_ + lost_ + wrong_lines_ + failures_ == 0 &&
                    (frames_ || !frames_expected);
    std::string counts = format("%zu frame%s", frames_, frames_ == 1 ? "" : "s");
    auto count = [&](std::size_t n, const char *what) {
        if (n)
            counts += format(", %zu %s", n, what);
    };
    count(malformed_, "malformed");
    count(mismatched_, "verify mismatched");
    count(broken_, "test broken");
    count(lost_, "lost");
    count(wrong_lines_, "wrong line settings");
    count(failures_, "flash file failures");
    if (frames_ == 0 && frames_expected)
        counts += ", the command sent none";
    else if (ok && frames_)
        counts += ", all well formed, every verify matched";
    say(std::string("zelmu-emu: verdict ") + (ok ? "OK: " : "FAILED: ") + counts,
        {{"event", "end"},
         {"ok", ok},
         {"frames", frames_},
         {"malformed", malformed_},
         {"mismatched", mismatched_},
         {"broken", broken_},
         {"lost", lost_},
         {"wrong_lines", wrong_lines_},
         {"flash_failures", failures_}});
    return ok;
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
        ++failures_;
        say(std::string("zelmu-emu: ") + e.what(),
            {{"event", "save"}, {"ok", false}, {"session", session}, {"error", e.what()}});
        return false;
    }
}

void programmer::handle(const wire::frame &f, std::size_t session, double end, const std::string &garbled)
{
    ++frames_;
    const char *name = f.header_ok() ? wire::op_name(f.op()) : nullptr;
    if (!garbled.empty()) {
        ++lost_;
        report(name ? name : "unknown", false, session, f,
               format("%s: LOST, received as garbage over the wrong line settings (%zu bytes)",
                      name ? name : "frame", f.raw.size()));
        return;
    }
    if (!name) {
        ++malformed_;
        const char *why = f.header_ok() ? "unknown opcode" : "bad header";
        report("unknown", false, session, f,
               format("frame: MALFORMED, %s: %s (%zu bytes)", why, wire::hex(f.raw).c_str(), f.raw.size()),
               {{"problem", why}, {"raw", wire::hex(f.raw)}});
        return;
    }
    if (f.start < busy_until_) {
        ++lost_;
        report(name, false, session, f,
               format("%s: LOST, it came %.3f s after the last erase or write ended; the chip was still busy",
                      name, f.start - (busy_until_ - busy_seconds)),
               {{"problem", "busy"}});
        return;
    }

    const bytes payload = f.payload();
    const std::size_t size = chip_.model().flash_size;
    if (payload.empty() && (f.op() == wire::op_write || f.op() == wire::op_verify)) {
        ++malformed_;
        report(name, false, session, f, format("%s: MALFORMED, no payload", name), {{"problem", "empty"}});
        return;
    }
    // The frame's record when the flash file could not keep what it did.
    const event unsaved = {{"problem", "unsaved"}};
    switch (f.op()) {
    case wire::op_erase: {
        if (!payload.empty()) {
            ++malformed_;
            report(name, false, session, f,
                   format("erase: MALFORMED, %zu bytes after the header: %s", payload.size(),
                          wire::hex(payload).c_str()),
                   {{"problem", "payload"}});
            return;
        }
        chip_.erase();
        const bool saved = save(session);
        busy_until_ = end + busy_seconds;
        report(name, saved, session, f, format("erase: %zu bytes erased to 0xFF", size),
               saved ? event::object() : unsaved);
        return;
    }
    case wire::op_write: {
        chip_.program(payload);
        const bool saved = save(session);
        busy_until_ = end + busy_seconds;
        std::string human = format("write: %zu bytes programmed at 0x0000-0x%04zX", payload.size(),
                                   std::min(payload.size(), size) - 1);
        if (payload.size() > size)
            human += format("; %zu bytes beyond the %zu-byte flash: the address counter wrapped to 0x0000 "
                            "and programmed them over the start",
                            payload.size() - size, size);
        event extra = {{"last", std::min(payload.size(), size) - 1},
                       {"beyond", payload.size() > size ? payload.size() - size : 0}};
        if (!saved)
            extra.update(unsaved);
        report(name, saved, session, f, human, extra);
        return;
    }
    case wire::op_verify: {
        const verify_result v = chip_.verify(payload);
        std::string beyond = payload.size() > size
                                 ? format(" (%zu bytes beyond the flash, compared at the wrapped addresses)",
                                          payload.size() - size)
                                 : "";
        if (v.mismatches == 0) {
            report(name, true, session, f, format("verify: %zu bytes match", payload.size()) + beyond,
                   {{"mismatches", 0}});
            return;
        }
        ++mismatched_;
        // The address is the chip's; past the flash the payload byte is
        // another number, and both are needed to find it.
        const std::string where = v.offset == v.address
                                      ? format("0x%04zX", v.address)
                                      : format("0x%04zX (payload byte %zu)", v.address, v.offset);
        report(name, false, session, f,
               format("verify: MISMATCH at %s: flash 0x%02X, sent 0x%02X; %zu of %zu bytes differ",
                      where.c_str(), v.in_flash, v.sent, v.mismatches, payload.size()) +
                   beyond,
               {{"mismatches", v.mismatches},
                {"first", v.address},
                {"offset", v.offset},
                {"flash", v.in_flash},
                {"sent", v.sent}});
        return;
    }
    case wire::op_test: {
        constexpr std::size_t pattern = 255;
        std::size_t k = 0;
        while (k < payload.size() && k < pattern && payload[k] == k + 1)
            ++k;
        if (k == pattern && payload.size() == pattern) {
            report(name, true, session, f, "test: 255 bytes 0x01..0xFF arrived whole");
            return;
        }
        ++broken_;
        const std::string where =
            k < payload.size() && k < pattern
                ? format("at byte %zu: expected 0x%02zX, got 0x%02X", k, k + 1, payload[k])
                : format("after byte %zu", k);
        report(name, false, session, f,
               format("test: BROKEN %s; %zu of 255 bytes arrived", where.c_str(), payload.size()),
               {{"broken_at", k}});
        return;
    }
    }
}
