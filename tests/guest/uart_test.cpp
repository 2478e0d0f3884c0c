// SPDX-License-Identifier: MIT
// zelmu on a real kernel UART driver: the 8250 driver of a Linux guest in
// QEMU. Each test boots a guest of its own that runs one group of cases
// (see init) on its ttyS1, whose far end is one of three lines (see guest):
//
// - the programmer emulator on a host pty, through a relay that holds the
//   emulator's port open for the whole run: the emulator finds the frames
//   by the idle line between them and leaves the line settings to this
//   test, which reads them off the UART itself. QEMU sends each byte the
//   moment the guest writes it.
// - a paced line: a unix socket that this test reads at 120 bytes a
//   second, so that the UART drains as on a real 1200-baud line.
// - a stalled line: a host pty, whose modem lines QEMU mirrors, and a pty
//   has none: CTS and carrier detect stay low.
//
// QEMU's serial trace shows what the guest programs into the 16550: the
// line parameters, every byte written to the transmit register, and the
// modem-control writes. On the paced line a byte is written only once the
// one before it has left, so the trace also shows when each frame left.

#include "common.h"
#include "guest.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace {

// One line of the trace: a parameter change or a register write.
struct event {
    double t;
    bool is_params;
    params p;
    int addr, value;
};

std::vector<event> read_trace(const std::string &path)
{
    std::vector<event> events;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // PID@SECONDS.MICROS:event text
        const std::size_t at = line.find('@'), colon = line.find(':');
        if (at == std::string::npos || colon == std::string::npos)
            continue;
        event e{std::stod(line.substr(at + 1, colon - at - 1)), false, {}, 0, 0};
        const std::string text = line.substr(colon + 1);
        static const std::regex update(
            R"(serial_update_parameters baudrate=(\d+) parity='(.)' data=(\d) stop=(\d))");
        static const std::regex write(R"(serial_write write addr 0x([0-9a-f]+) val 0x([0-9a-f]+))");
        std::smatch m;
        if (std::regex_match(text, m, update)) {
            e.is_params = true;
            e.p = {std::stol(m[1]), m[2].str()[0], std::stoi(m[3]), std::stoi(m[4])};
        } else if (std::regex_match(text, m, write)) {
            e.addr = std::stoi(m[1], nullptr, 16);
            e.value = std::stoi(m[2], nullptr, 16);
        } else {
            continue;
        }
        events.push_back(e);
    }
    return events;
}

constexpr int reg_thr = 0, reg_lcr = 3, reg_mcr = 4;
constexpr int lcr_dlab = 0x80, mcr_dtr = 0x01;
struct sent_byte {
    double t;
    unsigned char value;
    params p;
};

// What the guest did to ttyS1's UART, from the trace.
struct uart_log {
    std::vector<sent_byte> wire;                         // bytes written to the transmit register
    std::vector<std::pair<double, bool>> dtr;            // time, DTR on
    std::vector<std::pair<std::size_t, params>> changes; // bytes sent before, new parameters

    bytes values() const
    {
        bytes v(wire.size());
        std::transform(wire.begin(), wire.end(), v.begin(), [](const sent_byte &b) { return b.value; });
        return v;
    }
};

// The window runs from the first 9600 7E2 to the last parameter change;
// only ttyS1 is written in it.
void read_uart(const std::string &trace, uart_log &log)
{
    const std::vector<event> all = read_trace(trace);
    std::size_t first = all.size(), last = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].is_params) {
            if (first == all.size() && all[i].p == earlier)
                first = i;
            last = i;
        }
    ASSERT_LT(first, last) << "no parameter changes of ttyS1 in the trace";

    // The divisor latch bit of the line control register turns the transmit
    // register into the divisor's low byte: follow it from the start, since
    // the write that set it for the first 7E2 comes before the window.
    params now = earlier;
    int lcr = 0;
    for (std::size_t i = 0; i <= last; ++i) {
        const event &e = all[i];
        if (i < first) {
            if (!e.is_params && e.addr == reg_lcr)
                lcr = e.value;
        } else if (e.is_params) {
            now = e.p;
            log.changes.emplace_back(log.wire.size(), now);
        } else if (e.addr == reg_lcr) {
            lcr = e.value;
        } else if (e.addr == reg_thr && !(lcr & lcr_dlab)) {
            log.wire.push_back({e.t, static_cast<unsigned char>(e.value), now});
        } else if (e.addr == reg_mcr) {
            log.dtr.emplace_back(e.t, e.value & mcr_dtr);
        }
    }
}

// Every byte went out at 1200 baud, 8 data bits, no parity, with the port's
// two stop bits kept, and the run ended with the earlier parameters back:
// after the last byte they return before anything sets the working ones.
// Setting a divisor and a format takes several register writes, so changes
// in between may mix the two.
void expect_working_then_restored(const uart_log &log)
{
    for (std::size_t k = 0; k < log.wire.size(); ++k)
        ASSERT_EQ(log.wire[k].p, working) << "byte " << k;
    bool restored = false;
    for (const auto &[bytes_before, p] : log.changes) {
        if (bytes_before < log.wire.size())
            continue;
        if (p == working)
            break;
        if (p == earlier) {
            restored = true;
            break;
        }
    }
    EXPECT_TRUE(restored) << "the earlier parameters are not back after the last byte";
}

// The settles of an erase, write and verify run of image: a quiet line for
// a second between the last byte of the erase frame handed to the UART and
// the first of the write frame, and again between write and verify, and
// DTR dropped at each close (HUPCL is on). On the emulator's line QEMU
// takes each byte at once, so the gap is the settle itself, with the
// close and the reopen: between 1.0 and 1.5 s. On a paced line a byte is
// handed over only once the one before it has left, so the second must
// begin after the frame has left, not when write() returned; the gap is
// then at least a second, and its end is blurred by what the socket holds.
void expect_settles(const uart_log &log, std::size_t image, bool paced)
{
    const std::size_t write_at = 3, verify_at = write_at + 3 + image;
    ASSERT_GT(log.wire.size(), verify_at);
    for (std::size_t next : {write_at, verify_at}) {
        SCOPED_TRACE("before byte " + std::to_string(next));
        const double from = log.wire[next - 1].t, to = log.wire[next].t;
        EXPECT_GE(to - from, settle_seconds);
        if (!paced) {
            EXPECT_LE(to - from, settle_max);
        }
        EXPECT_TRUE(std::any_of(log.dtr.begin(), log.dtr.end(),
                                [&](const auto &d) { return d.first > from && d.first < to && !d.second; }));
    }
}

// How often DTR rose while zelmu ran: the modem-control writes between the
// guest's two marks around zelmu (0x5a and 0xa5 written to ttyS0's scratch
// register, see kinds/uart/cases) that set DTR after one that had cleared
// it. Only ttyS1 is touched in between. DTR must be low before the first
// mark, dropped by the last close before zelmu (HUPCL is on); -1 where the
// marks or that are missing.
int dtr_rises(const std::string &trace)
{
    constexpr int reg_scratch = 7, mark_begin = 0x5a, mark_end = 0xa5;
    const std::vector<event> all = read_trace(trace);
    int state = -1; // DTR as the last modem-control write left it; -1 unknown
    int rises = 0;
    bool inside = false;
    for (const event &e : all) {
        if (e.is_params)
            continue;
        if (e.addr == reg_scratch && e.value == mark_begin && !inside) {
            if (state != 0)
                return -1;
            inside = true;
        } else if (e.addr == reg_scratch && e.value == mark_end && inside) {
            return rises;
        } else if (e.addr == reg_mcr) {
            const int dtr = e.value & mcr_dtr;
            if (inside && dtr && state == 0)
                ++rises;
            state = dtr;
        }
    }
    return -1;
}

constexpr const char *port = "/dev/ttyS1";

std::string full_run_output(const std::string &file, int size)
{
    return head(port, " erase write verify") + file_lines(file, size) + "\n   erasing...\n   writing...\n" +
           sent(size) + "   verifying...\n" + sent(size) + "\n";
}

// The host end of a 1200-baud line: reads the guest's UART off a unix
// socket at 120 bytes a second (10 bits a character), one byte at a time.
// The socket itself holds what QEMU has written and this end not yet read:
// for a unix socket that is the sender's buffer, which the reader cannot
// shrink, a few hundred of QEMU's one-byte writes.
class paced_line {
  public:
    explicit paced_line(std::string path) : path_(std::move(path)), thread_([this] { serve(); }) {}
    ~paced_line() { finish(); }
    paced_line(const paced_line &) = delete;
    paced_line &operator=(const paced_line &) = delete;

    // Every byte that came, once QEMU has closed its end (or never came).
    bytes finish()
    {
        guest_gone_ = true;
        if (thread_.joinable())
            thread_.join();
        return got_;
    }

  private:
    void serve()
    {
        // QEMU creates the socket and waits for this end before it starts
        // the guest.
        int fd = -1;
        while (fd < 0 && !guest_gone_) {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            path_.copy(a.sun_path, sizeof a.sun_path - 1);
            if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        using clock = std::chrono::steady_clock;
        const auto per_byte = std::chrono::microseconds(1000000 / 120);
        auto next = clock::now();
        while (fd >= 0) {
            std::this_thread::sleep_until(next);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            unsigned char c = 0;
            if (read(fd, &c, 1) != 1)
                break; // QEMU has closed its end
            got_.push_back(c);
            // The next byte a character time later. A reader that fell
            // behind, on a loaded machine or after an idle line, does not
            // catch up in a burst: a line never runs faster than its baud
            // rate.
            next = std::max(next, clock::now() - per_byte / 10) + per_byte;
        }
        if (fd >= 0)
            close(fd);
    }

    std::string path_;
    std::atomic<bool> guest_gone_{false};
    bytes got_;
    std::thread thread_;
};

// zelmu's runs on the programmer emulator, each with ttyS1 first set
// unlike the working settings (9600 7E2, RTS/CTS, HUPCL) and the same
// settings expected back. QEMU takes each byte at once here: the 1200-baud
// pacing is the paced tests' part.
struct emulator_run {
    std::vector<std::string> files; // packed for the guest
    std::string output;             // zelmu's
    std::string verdict;            // what the emulated programmer says of the frames
    bytes wire;                     // every byte handed to the UART
    bytes image;                    // what an erase, write and verify run programs; empty for none
};

// The cases, each a test of its name, whose guest runs the init's case
// group of that name.
const std::map<std::string, emulator_run> &emulator_runs()
{
    static const bytes echo = read_file(ECHO_SHIPPED_IMAGE);
    static const std::map<std::string, emulator_run> runs = {
        {"full",
         {{ECHO_SHIPPED_IMAGE},
          full_run_output("/work/echo.bin", 2048),
          "zelmu-emu: verdict OK: 3 frames, all well formed, every verify matched",
          erase_write_verify(echo),
          echo}},
        {"test",
         {{},
          head(port, " test") + "\n   transmission test...\n\n",
          "test: 255 bytes 0x01..0xFF arrived whole",
          frame(op_test, test_pattern()),
          {}}},
    };
    return runs;
}

// Devices that are no ports, each refused before it is opened, with the
// opening error; ttyS1 leads nowhere.
struct refusal {
    std::vector<std::string> modules; // the guest kernel's modules the case needs
    bool test_frame;                  // the test frame packed as /work/test-frame.bin, for the guest to write
    std::size_t reports;              // the cases the guest reports
    std::string actions;              // zelmu's, after the device
    std::vector<std::string> devices; // each refused
};

// The cases, each a test of its name, whose guest runs the init's case
// group of that name.
const std::map<std::string, refusal> &refusals()
{
    static const std::map<std::string, refusal> all = {
        {"refuse_devices", {{}, false, 3, "", {"/dev/zero", "/dev/mem", "/dev/kmsg"}}},
        {"refuse_consoles",
         {{"ttyprintk.ko"},
          true,
          7,
          " test",
          {"/dev/console", "/dev/tty0", "/dev/tty1", "/dev/tty63", "/dev/ttyprintk"}}},
        {"refuse_watchdog",
         {{"watchdog.ko", "softdog.ko"}, false, 4, "", {"/dev/watchdog", "/dev/watchdog0"}}},
    };
    return all;
}

class uart : public guest_test {
  protected:
    void start(const std::string &group) { guest_test::start("uart", group); }

    // Boots the guest on the programmer emulator; returns the emulator's
    // result. The emulated chip's flash starts erased.
    finished on_emulator(int seconds) const
    {
        std::vector<std::string> args = {"--no-line-check", "--flash", path("chip.bin"), "--", guest()};
        const std::vector<std::string> rest = guest_args("relay:{port}", seconds);
        args.insert(args.end(), rest.begin(), rest.end());
        return run(ZELMU_EMU_PATH, args);
    }

    // Boots the guest on the paced line; returns what the host received.
    bytes on_paced_line(int seconds, finished &result) const
    {
        const scratch s; // a short path: a socket's name has at most 107 bytes
        const std::string socket = s.path("ttyS1.sock");
        paced_line line(socket);
        result = run(guest(), guest_args("socket:" + socket, seconds));
        return line.finish();
    }

    // Boots the guest with ttyS1 on a host pty, whose modem lines are low.
    finished on_stalled_line(int seconds) const
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[64] = "";
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return {};
        }
        finished r = run(guest(), guest_args(std::string("tty:") + name, seconds));
        close(master);
        return r;
    }

    // The test's own case of emulator_runs(): zelmu's output and status, the
    // settings back, the emulator's verdict, and the UART's bytes in the
    // working parameters with the earlier ones restored; for a run that
    // programs, the chip's flash and the settles between the frames too.
    void expect_emulator_run()
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const emulator_run &k = emulator_runs().at(name);
        start(name);
        if (!pack(k.files))
            return;
        const finished r = on_emulator(120);
        const std::map<std::string, guest_case> cases = report(1);
        ASSERT_EQ(cases.count(name), 1u);
        const guest_case &c = cases.at(name);
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.output, k.output);
        EXPECT_FALSE(c.before.empty());
        EXPECT_EQ(c.after, c.before) << "stty -g changed";

        // The emulated programmer took every frame.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(k.verdict), std::string::npos) << r.out;
        if (!k.image.empty()) {
            EXPECT_EQ(read_file(path("chip.bin")), k.image);
        }

        uart_log log;
        ASSERT_NO_FATAL_FAILURE(read_uart(trace(), log));
        ASSERT_EQ(log.values(), k.wire);
        expect_working_then_restored(log);
        if (!k.image.empty())
            expect_settles(log, k.image.size(), false);
    }

    // The test's own case of refusals(): every device refused with the
    // opening error. cases: the guest's report, for the test's own checks;
    // empty where the guest did not run.
    void expect_refusals(std::map<std::string, guest_case> &cases)
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const refusal &k = refusals().at(name);
        std::vector<std::string> files;
        for (const std::string &module : k.modules) {
            files.push_back(modules_dir() + "/" + module);
            if (access(files.back().c_str(), R_OK) != 0)
                GTEST_SKIP() << "the guest kernel's module " << module << " is missing in " << modules_dir()
                             << ": tools/deps/install all unpacks it";
        }
        start(name);
        if (k.test_frame)
            files.insert(files.begin(), file("test-frame.bin", frame(op_test, test_pattern())));
        if (!pack(files))
            return;
        const finished r = run(guest(), guest_args("none", 90));
        EXPECT_EQ(r.status, 0) << r.err;
        cases = report(k.reports);
        for (const std::string &device : k.devices) {
            SCOPED_TRACE(device);
            ASSERT_EQ(cases.count(device), 1u);
            EXPECT_EQ(cases.at(device).status, 1);
            EXPECT_EQ(cases.at(device).output, head(device, k.actions) + "\n" + open_error);
        }
    }
};

// The erase, write and verify of the example firmware.
TEST_F(uart, full)
{
    expect_emulator_run();
}

// The transmission test.
TEST_F(uart, test)
{
    expect_emulator_run();
}

TEST_F(uart, device)
{
    start("device");
    if (!pack())
        return;
    // No frame, nothing for the emulator to judge: ttyS1 leads nowhere.
    const finished r = run(guest(), guest_args("none", 120));
    const std::map<std::string, guest_case> cases = report(1);
    ASSERT_EQ(cases.count("device"), 1u);
    const guest_case &c = cases.at("device");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.output, head(port, "") + "\n\n");
    EXPECT_FALSE(c.before.empty());
    EXPECT_EQ(c.after, c.before) << "stty -g changed";
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // Nothing sent; the working parameters set and the earlier ones back.
    uart_log log;
    ASSERT_NO_FATAL_FAILURE(read_uart(trace(), log));
    EXPECT_TRUE(log.wire.empty());
    std::vector<params> tail;
    for (const auto &[bytes_before, p] : log.changes)
        if ((p == earlier || p == working) && (tail.empty() || tail.back() != p))
            tail.push_back(p);
    EXPECT_EQ(tail, (std::vector<params>{earlier, working, earlier}));
}

// An erase, write and verify run of image on the paced line: every byte of
// the three frames reaches the host in order, and each settle's second
// begins after its frame has left.
void expect_paced_run(const bytes &received, const finished &r,
                      const std::map<std::string, guest_case> &cases, const std::string &trace,
                      const bytes &image)
{
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(cases.count("paced"), 1u);
    const guest_case &c = cases.at("paced");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.output, full_run_output("/work/image.bin", static_cast<int>(image.size())));
    EXPECT_FALSE(c.before.empty());
    EXPECT_EQ(c.after, c.before) << "stty -g changed";

    // The socket blurs the idle gaps between frames: the host's bytes are
    // compared whole.
    const bytes expected = erase_write_verify(image);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the host received other bytes than the three frames";

    uart_log log;
    ASSERT_NO_FATAL_FAILURE(read_uart(trace, log));
    // The settles are found by their place in the frames: only where every
    // byte is there.
    ASSERT_TRUE(log.values() == expected)
        << log.wire.size() << " bytes handed to the UART, " << expected.size() << " expected";
    expect_working_then_restored(log);
    expect_settles(log, image.size(), true);
}

// A 4096-byte image at the port's default closing_wait of 30 s: the write
// frame takes 34 s to leave, longer than a close waits for it.
TEST_F(uart, paced_full)
{
    start("paced_full");
    const bytes image = sample_image(4096);
    if (!pack({file("image.bin", image)}))
        return;
    finished r;
    const bytes received = on_paced_line(170, r);
    expect_paced_run(received, r, report(1), trace(), image);
}

// closing_wait lowered to 1 s: a close throws away what has not left a
// second after it began. The image is larger than what leaves in that
// second plus what the UART's FIFO and the socket hold.
TEST_F(uart, paced_closing_wait)
{
    start("paced_closing_wait");
    const bytes image = sample_image(768);
    if (!pack({file("image.bin", image), std::string(ZELMU_GUEST_BUILD_DIR) + "/closing-wait"}))
        return;
    finished r;
    const bytes received = on_paced_line(90, r);
    const std::map<std::string, guest_case> cases = report(2);
    ASSERT_EQ(cases.count("port"), 1u);
    EXPECT_EQ(cases.at("port").fields.at("closing_wait"), "100") << "closing_wait was not set";
    expect_paced_run(received, r, cases, trace(), image);
}

// A line on which nothing leaves: CTS held low with crtscts set, or carrier
// detect low at the open, or bytes of another program stuck ahead of zelmu's. zelmu must give up with its
// error after 10 s without movement, whatever it was doing.
struct stalled_case {
    const char *name;  // the init's case group is stalled_NAME
    std::size_t image; // bytes of /work/image.bin, 0 for none
    const char *actions;
    std::string rest; // the output after the head and the file lines
    bool applied;     // whether the port took the working settings before it stalled
};

class stalled : public uart, public ::testing::WithParamInterface<stalled_case> {};

TEST_P(stalled, ends_with_an_error)
{
    const stalled_case &k = GetParam();
    start(std::string("stalled_") + k.name);
    std::vector<std::string> files;
    if (k.image > 0)
        files.push_back(file("image.bin", sample_image(k.image)));
    if (!pack(files))
        return;
    const finished r = on_stalled_line(120);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::map<std::string, guest_case> cases = report(1);
    ASSERT_EQ(cases.count("stalled"), 1u);
    const guest_case &c = cases.at("stalled");

    std::string expected = head(port, k.actions);
    if (k.image > 0)
        expected += file_lines("/work/image.bin", static_cast<int>(k.image));
    EXPECT_EQ(c.output, expected + k.rest);
    EXPECT_EQ(c.status, 1);
    // Not before the line has been still for 10 s, and within 5 s more:
    // the guest's clock (/proc/uptime, in hundredths) runs around the whole
    // process under software emulation, on two busy cores.
    EXPECT_GE(c.seconds, 10.0);
    EXPECT_LE(c.seconds, 15.0);

    // A fatal exit restores nothing: the port keeps what the run gave it,
    // raw 1200 baud with the rest as it was (cfmakeraw's changes only), or
    // nothing changed where the open never completed.
    ASSERT_FALSE(c.before.empty());
    if (k.applied)
        expect_settings(from_stty(c.after), working_settings(from_stty(c.before)), "after the run");
    else
        EXPECT_EQ(c.after, c.before);

    // DTR rose once, at zelmu's open (at the other program's for flush): a
    // programmer that is powered or reset from DTR is not reset again while
    // zelmu waits.
    EXPECT_EQ(dtr_rises(trace()), 1) << "DTR rises while zelmu ran (-1: the trace has no marks)";

    // The line really was stalled: the driver sent nothing, and CTS and
    // carrier detect were low. The serial driver's status line ends with
    // the modem lines that are up: "1: uart:16550A ... tx:0 rx:0 CTS|DSR|CD"
    // on a live line.
    std::smatch m;
    const std::string serial = c.fields.count("serial") ? c.fields.at("serial") : "";
    static const std::regex status(R"(tx:(\d+) rx:\d+ ?(\S*))");
    ASSERT_TRUE(std::regex_search(serial, m, status)) << serial;
    EXPECT_EQ(m[1], "0") << serial;
    std::istringstream lines(m[2]);
    for (std::string line; std::getline(lines, line, '|');)
        EXPECT_TRUE(line != "CTS" && line != "CD") << serial;
}

// Stalled at the erase's settle, in the write itself (the payload is larger
// than the 8250 driver's transmit queue of 4095 bytes, of which the header
// took 3: the count report shows the 4092 it took), before the restore,
// in the wait for carrier detect, and in the open's TCSAFLUSH behind bytes
// that another program left queued.
INSTANTIATE_TEST_SUITE_P(
    uart, stalled,
    ::testing::Values(
        stalled_case{"erase", 2048, " erase write", std::string("\n   erasing...\n") + write_error, true},
        stalled_case{"write", 4096, " write", "\n   writing...\n" + sent(4092) + write_error, true},
        stalled_case{"test", 0, " test", std::string("\n   transmission test...\n") + write_error, true},
        stalled_case{"carrier", 0, "", std::string("\n") + open_error, false},
        stalled_case{"flush", 0, " test", std::string("\n") + open_error, false}),
    [](const ::testing::TestParamInfo<stalled_case> &info) { return std::string(info.param.name); });

// The README's restore on a UART: a run that ends early (here a stalled
// line: its write error after 10 s) leaves the port raw at 1200 baud, and
// the README's commands, as they stand and with GNU stty, put back what
// was saved before it.
TEST_F(uart, stalled_restore)
{
    start("stalled_restore");
    const restore_commands c = readme_restore(ZELMU_README, port);
    ASSERT_FALSE(c.save.empty()) << "no save and restore commands in " << ZELMU_README;
    std::vector<std::string> files = {file("save", bytes(c.save.begin(), c.save.end())),
                                      file("restore", bytes(c.restore.begin(), c.restore.end())),
                                      "/usr/bin/stty"};
    for (const char *library : {"/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2"}) {
        if (!std::filesystem::exists(library))
            GTEST_SKIP() << "no " << library << " to run GNU stty in the guest with";
        files.emplace_back(library);
    }
    if (!pack(files))
        return;
    const finished r = on_stalled_line(120);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::map<std::string, guest_case> cases = report(2);
    ASSERT_EQ(cases.count("stalled"), 1u);
    ASSERT_EQ(cases.count("restore"), 1u);
    EXPECT_EQ(cases.at("stalled").status, 1) << cases.at("stalled").output;
    const guest_case &k = cases.at("restore");
    ASSERT_FALSE(k.before.empty());
    expect_settings(from_stty(k.field("left")), working_settings(from_stty(k.before)),
                    "as the run left them");
    EXPECT_EQ(k.status, 0);
    EXPECT_EQ(k.output, "") << "the restore said something";
    EXPECT_EQ(k.after, k.before) << "stty -g after the README's restore";
}

// Only terminals are ports: a device that is none is refused before it is
// opened, with the opening error.
TEST_F(uart, refuse_devices)
{
    std::map<std::string, guest_case> cases;
    expect_refusals(cases);
}

// The system console, the virtual consoles and ttyprintk are terminals but
// no ports: refused before they are opened, with the opening error, and
// the test frame reaches none of them. Here the console is the serial
// console ttyS0, whose output is this test's console file; tty1's screen
// shows what reached it; tty63, the last virtual console, must never have
// been opened; ttyprintk would put what it gets into the kernel log, and
// keeps the settings it has while another process holds it open. The
// guest writes the frame to tty1 and ttyprintk and opens tty63 itself at
// the end to show what all three look like.
TEST_F(uart, refuse_consoles)
{
    std::map<std::string, guest_case> cases;
    ASSERT_NO_FATAL_FAILURE(expect_refusals(cases));
    if (cases.empty())
        return;
    // ttyprintk, held open by another process, keeps its settings: zelmu
    // never opened it.
    const guest_case &printk = cases.at("/dev/ttyprintk");
    EXPECT_NE(printk.before, "");
    EXPECT_EQ(printk.after, printk.before) << "zelmu opened ttyprintk and set it raw";
    // The printable part of the test pattern, as a screen or a file shows it.
    const std::string printable = "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // What reached the console while the cases ran: all before the report,
    // which itself shows tty1's screen.
    const bytes all = read_file(console());
    const std::string results = "@@results";
    const bytes during(all.begin(), std::search(all.begin(), all.end(), results.begin(), results.end()));
    ASSERT_LT(during.size(), all.size()) << "no report";
    for (const bytes &needle : {bytes(wire::sync, wire::sync + 2), bytes(printable.begin(), printable.end())})
        EXPECT_EQ(std::search(during.begin(), during.end(), needle.begin(), needle.end()), during.end())
            << "the test frame reached the console";
    // A virtual console's first open allocates it: tty63's screen device
    // appears then.
    ASSERT_EQ(cases.count("screen"), 1u);
    const guest_case &screen = cases.at("screen");
    EXPECT_EQ(screen.field("tty1").find(printable), std::string::npos) << screen.field("tty1");
    EXPECT_EQ(screen.field("vcs63"), "none") << "tty63 was opened";
    EXPECT_EQ(screen.field("printk"), "0") << "the test frame reached ttyprintk";
    ASSERT_EQ(cases.count("written"), 1u);
    const guest_case &written = cases.at("written");
    EXPECT_NE(written.field("tty1").find(printable), std::string::npos) << written.field("tty1");
    EXPECT_EQ(written.field("vcs63"), "/dev/vcs63");
    EXPECT_NE(written.field("printk"), "0");
}

// A watchdog starts at its open: zelmu must refuse it without opening it.
// The kernel shows an open by the watchdog's state and, at a close without
// the magic character, by "watchdog did not stop!"; the guest opens it once
// itself at the end to show both.
TEST_F(uart, refuse_watchdog)
{
    std::map<std::string, guest_case> cases;
    ASSERT_NO_FATAL_FAILURE(expect_refusals(cases));
    if (cases.empty())
        return;
    const std::string did_not_stop = "watchdog did not stop!";
    ASSERT_EQ(cases.count("after_zelmu"), 1u);
    guest_case after = cases.at("after_zelmu");
    EXPECT_EQ(after.fields["state"], "inactive");
    EXPECT_EQ(after.fields["log"].find(did_not_stop), std::string::npos) << after.fields["log"];
    ASSERT_EQ(cases.count("opened"), 1u);
    guest_case opened = cases.at("opened");
    EXPECT_EQ(opened.fields["state"], "active");
    EXPECT_NE(opened.fields["log"].find(did_not_stop), std::string::npos) << opened.fields["log"];
}

} // namespace
