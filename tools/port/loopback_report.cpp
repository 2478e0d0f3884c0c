// SPDX-License-Identifier: MIT
#include "loopback_report.h"

#include "diagnose.h"
#include "json_line.h"
#include "working_line.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace {

// Turns a refusal or a finished probe into a loopback_report: lines for a person, one JSON text
// and a status. Refusals go through refused_with and carry no figures. report_of first compares
// the echo with the pattern and leaves at the first mismatch or shortfall; only a whole echo goes
// on to figures_of and verdict_of, as its timing means nothing otherwise. Lines and JSON fields
// are gathered side by side from the same figures, and the JSON is rendered last, just before each
// return.
template <typename... Figures> std::string format(const char *f, Figures... figures)
{
    char text[200];
    // The figures go unchanged into a C variadic call, so each must match its conversion: %.3f
    // needs a double, %s a C string. Text beyond 199 characters is cut off, not written past the
    // buffer.
    std::snprintf(text, sizeof text, f, figures...);
    return text;
}

std::string hex(unsigned char b)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", b);
    return text;
}

void add(loopback_report &rep, const std::string &line)
{
    rep.lines.push_back(line);
}

// The status defaults to loopback_unsafe, so a port that was refused never passes for a measured
// one; callers with no line to measure pass loopback_no_line instead. The JSON says "safe": false
// in both cases.
loopback_report refused_with(const std::string &path, const std::string &cause, const std::string &text,
                             int status = loopback_unsafe)
{
    loopback_report rep;
    rep.status = status;
    add(rep, path + ": " + text);
    rep.json =
        json_line(nlohmann::json{{"port", path}, {"problem", cause}, {"message", text}, {"safe", false}});
    return rep;
}

const char *verdict_name(echo_verdict v)
{
    switch (v) {
    case echo_verdict::safe:
        return "safe";
    case echo_verdict::unsafe:
        return "unsafe";
    case echo_verdict::unresolved:
        return "within_resolution";
    case echo_verdict::chip_s_word:
        return "chip_says_empty";
    }
    return "";
}

} // namespace

unsigned char pattern_byte(long i)
{
    // The pattern repeats every 255 bytes and steps over 0xeb: i = 234 gives 0xea, 235 gives 0xec,
    // 254 gives 0xff, and 255 starts again at 0x00. The largest v + 1 is 255, so the cast loses
    // nothing. The sender and the check in report_of both call this, so they cannot disagree.
    const long v = i % 255;
    return static_cast<unsigned char>(v >= 0xeb ? v + 1 : v);
}

loopback_report refused(const std::string &path, not_measured why)
{
    switch (why) {
    case not_measured::stand_in:
        return refused_with(path, "stand_in",
                            "a stand-in with no line, nothing can come back: give the adapter's port",
                            loopback_no_line);
    case not_measured::pty:
        return refused_with(path, "pty", "a pseudo-terminal has no line to measure: give the adapter's port",
                            loopback_no_line);
    case not_measured::no_internal:
        break;
    }
    return refused_with(
        path, "no_internal",
        "its driver has no internal loopback (TIOCM_LOOP): wire TXD to RXD and leave out --internal");
}

// Why zelmu's open refused the port, told as zelmu-port tells it.
loopback_report refusal_of(const std::string &path, const port_refusal &why)
{
    const verdict v = told(path, why);
    // An empty cause means that told found nothing to name; the general message below then stands
    // in, so that a refusal is still reported as one.
    if (!v.cause.empty())
        return refused_with(path, v.cause, v.text);
    return refused_with(
        path, "open", "zelmu's open refused it (zelmu-port --open " + path + " tells why); nothing written");
}

loopback_report report_of(const probe_run &run)
{
    const echo_record &r = run.record;
    const std::vector<unsigned char> &echo = run.echo;
    loopback_report rep;
    nlohmann::json j;
    // Both branches are made json values so that the conditional has one type, and a null driver
    // becomes JSON null instead of being read as a C string.
    j = {{"port", run.path},
         {"driver", run.driver != nullptr ? nlohmann::json(run.driver) : nlohmann::json(nullptr)},
         {"tells_when_empty", run.tells_empty},
         {"bytes", run.bytes},
         {"written", r.written},
         {"back", static_cast<long>(echo.size())},
         {"internal", run.internal}};
    add(rep, run.path + ": " + std::to_string(run.bytes) + " bytes at 1200 baud, 8N1 with " +
                 (run.bits == 11 ? "two stop bits" : "one stop bit") +
                 (run.internal ? ", the UART's own loopback" : ""));
    // Ends the report on a failed echo. It works on rep and j by reference, so the lines already
    // added stay, and so does any field set just before the call, such as first_wrong. What it
    // returns is a copy of rep.
    const auto fail = [&](const std::string &cause, const std::string &text) {
        add(rep, text);
        j["problem"] = cause;
        j["message"] = text;
        j["safe"] = false;
        rep.status = loopback_unsafe;
        rep.json = json_line(j);
        return rep;
    };
    if (echo.empty())
        return fail("nothing_back", "nothing came back: wire TXD to RXD and unplug the programmer");
    long at = 0;
    while (at < static_cast<long>(echo.size()) && echo[static_cast<std::size_t>(at)] == pattern_byte(at))
        ++at;
    if (at < static_cast<long>(echo.size())) {
        const unsigned char got = echo[static_cast<std::size_t>(at)], sent = pattern_byte(at);
        j["first_wrong"] = {{"index", at}, {"sent", sent}, {"got", got}};
        return fail("wrong_byte", "byte " + std::to_string(at) + " came back as " + hex(got) + ", sent " +
                                      hex(sent) + ": a wrong wire, or the speed not taken");
    }
    // Every byte that came back has matched by now, so only a missing tail is told as lost. A byte
    // dropped in the middle shifts the rest and is caught above: without byte 100, index 100 holds
    // 0x65 where 0x64 was sent.
    if (static_cast<long>(echo.size()) < run.bytes)
        return fail("lost", "only " + std::to_string(echo.size()) + " of " + std::to_string(run.bytes) +
                                " bytes came back" + (run.drained ? "" : ", and the line stalled") +
                                ": a loose wire, or flow control holding the line");

    const echo_figures f = figures_of(r);
    // A character is run.bits long on the wire, start and stop bits included: 10 bits in 8.25 ms
    // make 1212.1 baud, an error of +1.01 % against 1200.
    const double rate = run.bits / f.char_seconds;
    const double error = (rate / line_baud - 1) * 100;
    add(rep, "the echo came back whole, in order and ungarbled");
    add(rep, f.rate_measured
                 ? format("the line's rate: %.1f baud from the echo, %+.2f %% against 1200", rate, error)
                 : "the line's rate: not measured, the echo is too short; 1200 baud taken");
    add(rep, "the chip held up to " + std::to_string(f.chip_held) + " bytes");
    // queue_empty stays negative when the reader never sampled an empty queue after the whole
    // pattern was written; the line then leaves it out, and the JSON below holds null.
    if (r.queue_empty >= 0)
        add(rep, format("the driver's queue emptied at %.3f s; the last byte came back at %.3f s",
                        r.queue_empty - r.first_write, f.last_back - r.first_write));
    else
        add(rep, format("the last byte came back at %.3f s", f.last_back - r.first_write));
    add(rep, format("the receive path's delay: %.3f s, ", f.delay) +
                 (f.delay_from_line ? "from the line of the departures" : "from the first byte") +
                 format("; so the last byte left at %.3f s", f.last_left - r.first_write));
    add(rep, format("the probe resolves that to %.3f s: the chip's taking seen to %.3f s, late reads %.3f s, "
                    "the receive path's jitter %.3f s",
                    f.resolution, f.look, f.reads, f.jitter));
    // The probe sets tells_empty only from an adapter row, and the same row gives driver its name.
    // Whoever else fills a probe_run must set both, or a null pointer reaches std::string here.
    if (run.tells_empty)
        add(rep, std::string(run.driver) + " asks its chip whether it has sent everything, and zelmu's wait "
                                           "ends on the chip's own word");
    const echo_verdict v = verdict_of(f.margin, f.resolution, run.tells_empty);
    // The margin is positive where the wait outlasted the last byte. The lines print its size and
    // put the sign into words: -0.004 reads "0.004 s before", while margin_s in the JSON keeps the
    // sign.
    const double m = std::fabs(f.margin);
    const char *side = f.margin >= 0 ? "after" : "before";
    switch (v) {
    case echo_verdict::safe:
        add(rep, format("zelmu's wait ends %.3f s after the last byte left: safe", m));
        rep.status = loopback_safe;
        break;
    case echo_verdict::unsafe:
        // BEFORE is fixed text, so it relies on verdict_of giving unsafe for negative margins
        // only.
        add(rep, format("zelmu's wait ends %.3f s BEFORE it: this adapter would lose the end of a frame", m));
        rep.status = loopback_unsafe;
        break;
    case echo_verdict::unresolved:
        add(rep, format("zelmu's wait ends %.3f s %s the last byte left, within the probe's resolution: "
                        "neither safe nor unsafe can be told; measure again on a quieter machine",
                        m, side));
        rep.status = loopback_unresolved;
        break;
    // The side may be "before" here and the status still be safe: the difference is too small for
    // the probe to tell, and the driver has asked the chip itself.
    case echo_verdict::chip_s_word:
        add(rep, format("zelmu's wait ends %.3f s %s the last byte left, within the probe's resolution, "
                        "on the chip's own word: safe",
                        m, side));
        rep.status = loopback_safe;
        break;
    }
    // Taken from the status, so the JSON and the status cannot contradict each other; an
    // unresolved run counts as not safe.
    const bool safe = rep.status == loopback_safe;
    // When this is false, rate_baud and rate_error_percent rest on the assumed speed, not on the
    // echo.
    j["rate_measured"] = f.rate_measured;
    j["rate_baud"] = rate;
    j["rate_error_percent"] = error;
    j["chip_held"] = f.chip_held;
    j["queue_empty_s"] =
        r.queue_empty >= 0 ? nlohmann::json(r.queue_empty - r.first_write) : nlohmann::json(nullptr);
    j["last_back_s"] = f.last_back - r.first_write;
    j["receive_delay_s"] = f.delay;
    j["receive_delay_from"] = f.delay_from_line ? "line" : "first_byte";
    j["last_left_s"] = f.last_left - r.first_write;
    j["wait_end_s"] = r.wait_end - r.first_write;
    j["first_write_monotonic"] = r.first_write; // the times above are from here, on CLOCK_MONOTONIC
    j["margin_s"] = f.margin;
    j["resolution_s"] = f.resolution;
    j["resolution_parts_s"] = {{"look", f.look}, {"reads", f.reads}, {"jitter", f.jitter}};
    j["verdict"] = verdict_name(v);
    j["safe"] = safe;
    // With this, "problem" is present in the JSON exactly where "safe" is false, as on the refusal
    // and failure paths.
    if (v == echo_verdict::unsafe || v == echo_verdict::unresolved)
        j["problem"] = verdict_name(v);
    rep.json = json_line(j);
    return rep;
}
