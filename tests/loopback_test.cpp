// SPDX-License-Identifier: MIT
// zelmu-port --loopback: the mathematics of the echo (echo.h) on synthetic
// echoes whose truth is known, a sender back to back behind receive paths
// of the chips' kinds, some with a reader the machine runs late; the
// report's words for each verdict and for an echo wrong, short or missing;
// and, end to end, a pseudo-terminal and a stand-in refused before
// anything is opened, and a port that zelmu's open refuses told as
// zelmu-port PORT tells it. A pty has no line: what its far end echoes measures
// that program, so the probe's figures are proved here on records and in
// the guests (tests/guest/loopback_guest_test.cpp) on adapter models.

#include "common.h"
#include "diagnose.h"
#include "echo.h"
#include "launch.h"
#include "loopback.h"
#include "loopback_report.h"
#include "port.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>

namespace {

constexpr const char *port_tool_path = ZELMU_PORT_PATH;
constexpr double nominal_char = 10.0 / 1200;

// A line and its far end, as a chip and its driver would show them.
struct line_case {
    const char *name;
    long bytes = 1024;
    double clock = 1;            // the UART's rate over the set one
    double taken_after = 0.0032; // the chip takes its first bytes this long after the first write
    double rx_delay = 0.002;     // from a byte's end on the wire until it is ready to go back
    double timer = 0;            // a packet goes this long after its first byte was ready; 0 at once
    long room = 1;               // bytes a packet holds
    double send_late = 0;        // a packet goes up to this much later than its time...
    long late_from = 0;          // ... where its first byte is one of these
    long late_to = 1 << 30;
    double read_late = 0; // a read returns up to this much after its packet came
    long pause_after = 0; // the UART stops for pause_for once it has sent this many bytes
    double pause_for = 0;
    double resolution_most = 0.02; // the resolution a record like this must reach
    double rate_within = 0.0005;   // the measured rate over the true one, within this of 1
};

// A fixed series in [0, 1): the same "random" lateness on every run.
double series(long i)
{
    const double x = static_cast<double>(i) * 0.6180339887498949;
    return x - std::floor(x);
}

struct synthetic {
    echo_record record;
    double last_end = 0; // the truth: when the last byte's stop bit ended
};

// The record the probe would have made of this line, the chip holding up
// to 256 bytes, the reader looking every millisecond until the chip has
// taken bytes and every 10 ms after.
synthetic record_of(const line_case &c)
{
    synthetic s;
    echo_record &r = s.record;
    r.bytes = c.bytes;
    r.written = c.bytes;
    r.char_seconds = nominal_char;
    r.first_write = 100;
    r.reader_late = c.read_late;
    const double taken = r.first_write + c.taken_after, ch = nominal_char / c.clock;
    std::vector<double> end(static_cast<std::size_t>(c.bytes));
    for (long k = 0; k < c.bytes; ++k)
        end[static_cast<std::size_t>(k)] = taken + static_cast<double>(k + 1) * ch +
                                           (c.pause_for > 0 && k >= c.pause_after ? c.pause_for : 0);
    s.last_end = end.back();
    // The packets back: each once full, or its timer's end (and a little
    // late), holding whatever was ready by then.
    double last_read = 0;
    for (long k = 0, packet = 0; k < c.bytes; ++packet) {
        const double first = end[static_cast<std::size_t>(k)] + c.rx_delay;
        const double late = k >= c.late_from && k < c.late_to ? c.send_late : 0;
        const double due = (c.timer > 0 ? first + c.timer : first) + late * series(2 * packet);
        long n = 1;
        while (k + n < c.bytes && n < c.room && end[static_cast<std::size_t>(k + n)] + c.rx_delay <= due)
            ++n;
        const double full = end[static_cast<std::size_t>(k + n - 1)] + c.rx_delay;
        const double at = (n == c.room ? std::min(due, full) : due) + c.read_late * series(2 * packet + 1);
        k += n;
        last_read = std::max(last_read, at);
        r.read_t.push_back(last_read);
        r.read_n.push_back(k);
    }
    const auto departed = [&](double t) {
        return static_cast<long>(std::upper_bound(end.begin(), end.end(), t) - end.begin());
    };
    for (double t = r.first_write + 0.0005; t < last_read;) {
        const long handed = t < taken ? 0 : std::min(c.bytes, departed(t) + 256);
        r.sample_t.push_back(t);
        r.sample_handed.push_back(handed);
        r.sample_written.push_back(c.bytes);
        long back = 0;
        for (std::size_t j = 0; j < r.read_t.size() && r.read_t[j] <= t; ++j)
            back = r.read_n[j];
        r.sample_back.push_back(back);
        if (handed == c.bytes && r.queue_empty < 0)
            r.queue_empty = t;
        t += handed > 0 ? 0.010 : 0.001;
    }
    return s;
}

line_case named(const char *name)
{
    line_case c;
    c.name = name;
    return c;
}

std::vector<line_case> lines()
{
    std::vector<line_case> all;
    all.push_back(named("back_to_back"));
    line_case slow = named("slow_2");
    slow.clock = 0.98;
    all.push_back(slow);
    // FTDI: 62 bytes a packet, held for the latency timer, behind a slow
    // receive path; a packet sent a little late (here in the middle of the
    // echo) takes a third byte, whose arrival lies most of a character
    // time below the bridge of the others.
    line_case ftdi = named("ftdi_latency");
    ftdi.rx_delay = 0.05;
    ftdi.timer = 0.016;
    ftdi.room = 62;
    ftdi.send_late = 0.0015;
    ftdi.late_from = 300;
    ftdi.late_to = 700;
    all.push_back(ftdi);
    // The same FTDI chip on a busy machine: the packets that caught a
    // third byte all early in the echo, none in its last tenth, and every
    // read up to 6 ms late. The bridge then runs from a quick arrival to a
    // slow one, a character time apart, and its slope carries that on.
    line_case ftdi_busy = ftdi;
    ftdi_busy.name = "ftdi_latency_busy";
    ftdi_busy.send_late = 0.0015;
    ftdi_busy.late_from = 0;
    ftdi_busy.late_to = 500;
    ftdi_busy.read_late = 0.003;
    ftdi_busy.resolution_most = 0.04;
    ftdi_busy.rate_within = 0.002;
    all.push_back(ftdi_busy);
    // The ch341: 32 bytes a packet, or its timer's 20 ms.
    line_case ch341 = named("ch341_packets");
    ch341.timer = 0.020;
    ch341.room = 32;
    all.push_back(ch341);
    // A busy machine: every read up to 8 ms late, the reader's own waits
    // as late.
    line_case busy = named("busy_reader");
    busy.read_late = 0.008;
    busy.resolution_most = 0.03;
    all.push_back(busy);
    line_case stop = named("stop");
    stop.pause_after = 896;
    stop.pause_for = 1;
    stop.timer = 0.020;
    stop.room = 32;
    stop.resolution_most = 0.05;
    all.push_back(stop);
    // Too short for a line: the first byte's delay.
    line_case short_echo = named("short");
    short_echo.bytes = 10;
    short_echo.timer = 0.020;
    short_echo.room = 32;
    all.push_back(short_echo);
    line_case one = named("one_byte");
    one.bytes = 1;
    all.push_back(one);
    return all;
}

class echo_line : public ::testing::TestWithParam<line_case> {};

// The last byte's departure within the resolution the figures give, and
// that resolution fine enough to tell anything; the rate where measured.
TEST_P(echo_line, departure_within_the_resolution)
{
    const line_case &c = GetParam();
    const synthetic s = record_of(c);
    const echo_figures f = figures_of(s.record);
    EXPECT_LE(std::fabs(f.last_left - s.last_end), f.resolution)
        << "said " << f.last_left - s.last_end << " s from the truth, resolution " << f.resolution
        << " (look " << f.look << ", reads " << f.reads << ", jitter " << f.jitter << ")";
    EXPECT_LT(f.resolution, c.resolution_most);
    EXPECT_GT(f.resolution, 0);
    EXPECT_EQ(f.rate_measured, c.bytes >= 20);
    if (f.rate_measured && c.pause_for == 0) {
        EXPECT_NEAR(nominal_char / f.char_seconds, c.clock, c.rate_within);
    }
}

INSTANTIATE_TEST_SUITE_P(lines, echo_line, ::testing::ValuesIn(lines()),
                         [](const ::testing::TestParamInfo<line_case> &i) {
                             return std::string(i.param.name);
                         });

// Each part of the resolution is the record's: the look's interval, the
// reader's lateness, the receive path's jitter.
TEST(echo_resolution, has_each_part)
{
    line_case quiet = named("quiet");
    const echo_figures q = figures_of(record_of(quiet).record);
    EXPECT_NEAR(q.look, 0.001, 0.0002);
    EXPECT_EQ(q.reads, 0);
    EXPECT_LT(q.jitter, 0.0002);

    line_case busy = quiet;
    busy.read_late = 0.008;
    const echo_figures b = figures_of(record_of(busy).record);
    EXPECT_GE(b.reads, 0.008);
    EXPECT_LE(b.reads, 0.008 * 1.3);

    for (const line_case &c : lines())
        if (std::string(c.name) == "ftdi_latency") {
            const echo_figures f = figures_of(record_of(c).record);
            EXPECT_GT(f.jitter, nominal_char / 2) << "the third byte's arrival not seen as jitter";
        }
}

struct verdict_case {
    double margin, resolution;
    bool tells_empty;
    echo_verdict expected;
};

TEST(echo_verdict, beyond_the_resolution_only)
{
    for (const verdict_case &c : std::vector<verdict_case>{
             {0.030, 0.010, false, echo_verdict::safe},
             {-0.030, 0.010, false, echo_verdict::unsafe},
             {0.004, 0.010, false, echo_verdict::unresolved},
             {-0.004, 0.010, false, echo_verdict::unresolved},
             {-0.004, 0.010, true, echo_verdict::chip_s_word},
             {0.004, 0.010, true, echo_verdict::chip_s_word},
             {0.030, 0.010, true, echo_verdict::safe},
             {-0.030, 0.010, true, echo_verdict::unsafe},
         }) {
        SCOPED_TRACE(std::to_string(c.margin) + (c.tells_empty ? " tells" : ""));
        EXPECT_EQ(verdict_of(c.margin, c.resolution, c.tells_empty), c.expected);
    }
}

// A probe's run on a synthetic line, zelmu's wait ending `margin` after
// the last byte's departure as the probe puts it.
probe_run run_of(const line_case &c, double margin, const char *driver, bool tells_empty)
{
    probe_run p;
    p.path = "/dev/ttyUSB9";
    p.bytes = c.bytes;
    p.driver = driver;
    p.tells_empty = tells_empty;
    p.record = record_of(c).record;
    p.record.wait_end = figures_of(p.record).last_left + margin;
    for (long i = 0; i < c.bytes; ++i)
        p.echo.push_back(pattern_byte(i));
    return p;
}

std::string format(const char *f, double figure)
{
    char text[200];
    std::snprintf(text, sizeof text, f, figure);
    return text;
}

struct said_case {
    const char *name;
    double margin;
    const char *driver;
    bool tells_empty;
    int status;
    std::string verdict;
    std::vector<std::string> last; // the report's last lines; %.3f the margin
};

class echo_report : public ::testing::TestWithParam<said_case> {};

TEST_P(echo_report, says_the_verdict)
{
    const said_case &c = GetParam();
    const probe_run p = run_of(named("back_to_back"), c.margin, c.driver, c.tells_empty);
    const loopback_report rep = report_of(p);
    const echo_figures f = figures_of(p.record);
    EXPECT_EQ(rep.status, c.status);
    ASSERT_GE(rep.lines.size(), 7 + c.last.size());
    EXPECT_EQ(rep.lines[0], "/dev/ttyUSB9: 1024 bytes at 1200 baud, 8N1 with one stop bit");
    EXPECT_EQ(rep.lines[6], format("the probe resolves that to %.3f s: ", f.resolution) +
                                format("the chip's taking seen to %.3f s, ", f.look) +
                                format("late reads %.3f s, ", f.reads) +
                                format("the receive path's jitter %.3f s", f.jitter));
    for (std::size_t i = 0; i < c.last.size(); ++i)
        EXPECT_EQ(rep.lines[rep.lines.size() - c.last.size() + i],
                  format(c.last[i].c_str(), std::fabs(f.margin)));
    EXPECT_EQ(rep.lines.size(), 7 + c.last.size());
    const nlohmann::json j = nlohmann::json::parse(rep.json);
    EXPECT_EQ(j["verdict"], c.verdict);
    EXPECT_EQ(j["safe"], c.status == loopback_safe);
    EXPECT_DOUBLE_EQ(j["resolution_s"].get<double>(), f.resolution);
    EXPECT_DOUBLE_EQ(j["margin_s"].get<double>(), f.margin);
}

INSTANTIATE_TEST_SUITE_P(
    verdicts, echo_report,
    ::testing::Values(
        said_case{"safe",
                  0.1,
                  "ch341-uart",
                  false,
                  0,
                  "safe",
                  {"zelmu's wait ends %.3f s after the last byte left: safe"}},
        said_case{"unsafe",
                  -0.1,
                  "ch341-uart",
                  false,
                  1,
                  "unsafe",
                  {"zelmu's wait ends %.3f s BEFORE it: this adapter would lose the end of a frame"}},
        said_case{
            "unresolved",
            -0.0002,
            "ch341-uart",
            false,
            3,
            "within_resolution",
            {"zelmu's wait ends %.3f s before the last byte left, within the probe's resolution: neither "
             "safe nor unsafe can be told; measure again on a quieter machine"}},
        said_case{
            "chip_s_word",
            -0.0002,
            "ftdi_sio",
            true,
            0,
            "chip_says_empty",
            {"ftdi_sio asks its chip whether it has sent everything, and zelmu's wait ends on the chip's own "
             "word",
             "zelmu's wait ends %.3f s before the last byte left, within the probe's resolution, on the "
             "chip's own word: safe"}},
        said_case{
            "chip_safe",
            0.1,
            "cp210x",
            true,
            0,
            "safe",
            {"cp210x asks its chip whether it has sent everything, and zelmu's wait ends on the chip's own "
             "word",
             "zelmu's wait ends %.3f s after the last byte left: safe"}}),
    [](const ::testing::TestParamInfo<said_case> &i) { return std::string(i.param.name); });

// An echo missing, wrong or short: its one line after the heading, and
// status 1.
struct bad_case {
    const char *name;
    long back;      // bytes back
    long garble_at; // a byte back wrong, or -1
    bool drained;   // zelmu's write path drained the pattern
    std::string said;
    std::string problem;
};

class echo_bad : public ::testing::TestWithParam<bad_case> {};

TEST_P(echo_bad, says_what_is_wrong)
{
    const bad_case &c = GetParam();
    line_case line = named("bad");
    line.bytes = 200;
    probe_run p = run_of(line, 0.1, "pl2303", false);
    p.bits = 11;
    p.drained = c.drained;
    p.echo.resize(static_cast<std::size_t>(c.back));
    if (c.garble_at >= 0)
        p.echo[static_cast<std::size_t>(c.garble_at)] ^= 0x40;
    const loopback_report rep = report_of(p);
    EXPECT_EQ(rep.lines, (std::vector<std::string>{
                             "/dev/ttyUSB9: 200 bytes at 1200 baud, 8N1 with two stop bits", c.said}));
    EXPECT_EQ(rep.status, loopback_unsafe);
    const nlohmann::json j = nlohmann::json::parse(rep.json);
    EXPECT_EQ(j["problem"], c.problem);
    EXPECT_EQ(j["message"], c.said);
    EXPECT_EQ(j["safe"], false);
    EXPECT_EQ(j["back"], c.back);
}

INSTANTIATE_TEST_SUITE_P(
    cases, echo_bad,
    ::testing::Values(
        bad_case{"nothing_back", 0, -1, true, "nothing came back: wire TXD to RXD and unplug the programmer",
                 "nothing_back"},
        bad_case{"garbled", 200, 100, true,
                 "byte 100 came back as 0x24, sent 0x64: a wrong wire, or the speed not taken", "wrong_byte"},
        bad_case{"lost", 150, -1, true,
                 "only 150 of 200 bytes came back: a loose wire, or flow control holding the line", "lost"},
        bad_case{"stalled", 150, -1, false,
                 "only 150 of 200 bytes came back, and the line stalled: a loose wire, or flow control "
                 "holding the "
                 "line",
                 "lost"}),
    [](const ::testing::TestParamInfo<bad_case> &i) { return std::string(i.param.name); });

// A pseudo-terminal has no line to measure: refused with its own status
// before anything is opened, its settings and the master's queue as they
// were, with --internal too.
TEST(loopback, refuses_a_pty)
{
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        pty_peer peer;
        const termios before = unusual_settings(peer.settings());
        peer.set_settings(before);
        peer.start();
        std::vector<std::string> args = {"--loopback", "--internal", peer.path()};
        if (json)
            args.insert(args.begin(), "--json");
        const finished r = run(port_tool_path, args);
        const std::vector<session> sessions = peer.stop();
        const std::string text = "a pseudo-terminal has no line to measure: give the adapter's port";
        if (json) {
            const nlohmann::json j = nlohmann::json::parse(r.out);
            EXPECT_EQ(j, (nlohmann::json{
                             {"port", peer.path()}, {"problem", "pty"}, {"message", text}, {"safe", false}}));
        } else {
            EXPECT_EQ(r.out, peer.path() + ": " + text + "\n");
        }
        EXPECT_EQ(r.status, loopback_no_line);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(sessions.empty()) << "the pty was opened";
        expect_settings(peer.settings(), before, "after the refusal");
    }
}

// zelmu takes /dev/null for a run without a programmer; the probe has
// nothing to hear there and says so, writing nothing.
TEST(loopback, refuses_a_stand_in)
{
    const finished r = run(port_tool_path, {"--loopback", "/dev/null"});
    EXPECT_EQ(r.out, "/dev/null: a stand-in with no line, nothing can come back: give the adapter's port\n");
    EXPECT_EQ(r.status, loopback_no_line);
    EXPECT_EQ(r.err, "");
}

// A port that zelmu's open refuses is told as zelmu-port PORT tells it,
// word for word, with the status of a port the probe cannot use. None of
// these is opened: each is refused by its path.
TEST(loopback, tells_a_refused_port_as_zelmu_port_does)
{
    scratch dir;
    const std::string file = "/dev/shm/zelmu-test-loopback-" + std::to_string(getpid());
    std::ofstream(file) << "keep";
    for (const std::string &port :
         {std::string("/dev/no-such-port"), std::string("/dev/zero"), file, std::string("/dev/shm"),
          std::string("/dev/tty"), dir.path("elsewhere")}) {
        SCOPED_TRACE(port);
        const finished probe = run(port_tool_path, {"--loopback", port});
        const finished told = run(port_tool_path, {port});
        EXPECT_EQ(probe.out, told.out);
        EXPECT_EQ(told.status, 1);
        EXPECT_EQ(probe.status, loopback_unsafe);
        EXPECT_EQ(probe.err, "");
    }
    EXPECT_EQ(read_file(file), (bytes{'k', 'e', 'e', 'p'}));
    std::filesystem::remove(file);
}

// The refusal of zelmu's own open, found on the open descriptor (another
// program's flock), gives the cause and the fix that zelmu-port PORT finds
// without opening, and the refused port holds nothing after: its UUCP lock
// is given back.
TEST(loopback, a_refusal_at_the_descriptor_is_told_from_the_refusal_alone)
{
    pty_peer peer;
    const int holder = open(peer.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    serial_port port;
    const port_refusal why = port.open(peer.path().c_str());
    EXPECT_EQ(why.cause, refusal::flocked);
    EXPECT_EQ(port.fd(), -1);
    EXPECT_FALSE(std::filesystem::exists(uucp_lock(peer.path()))) << "the refused port kept its lock";
    const verdict from_refusal = told(peer.path(), why);
    const verdict looked = diagnose(peer.path(), false);
    EXPECT_EQ(from_refusal.cause, "flock");
    EXPECT_EQ(from_refusal.cause, looked.cause);
    EXPECT_EQ(from_refusal.text, looked.text);
    close(holder);
}

} // namespace
