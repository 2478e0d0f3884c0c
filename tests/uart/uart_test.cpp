// SPDX-License-Identifier: MIT
// zelmu on a real kernel UART driver: the 8250 driver of a Linux guest in
// QEMU, its ttyS1 wired to the programmer emulator on a host pty.
//
// The guest's ttyS1 reaches the emulator through a relay (see guest), which
// holds the emulator's port open for the whole run: the emulator finds the
// frames by the idle line between them and leaves the line settings to
// this test, which reads them off the UART itself.
//
// QEMU's serial trace shows what the guest programs into the 16550: the
// line parameters, every byte written to the transmit register, and the
// modem-control writes. From it the test checks what the program leaves on
// a real UART. QEMU sends each byte at once, so 1200-baud pacing and the
// time a drain or a close takes are not seen here; the gaps between frames
// are, since they are the settle's own wait.

#include "common.h"

#include <cstdio>
#include <map>
#include <pwd.h>
#include <regex>
#include <sstream>

namespace {

// Where tools/deps/install leaves the kernel.
std::string kernel_path()
{
    if (const char *k = std::getenv("ZELMU_UART_KERNEL"))
        return k;
    if (const char *cache = std::getenv("ZELMU_CACHE"))
        return std::string(cache) + "/vmlinux";
    if (const char *xdg = std::getenv("XDG_CACHE_HOME"))
        return std::string(xdg) + "/zelmu/vmlinux";
    const char *home = std::getenv("HOME");
    const passwd *user = getpwuid(getuid());
    std::string dir = home != nullptr ? home : user != nullptr ? user->pw_dir : "/root";
    return dir + "/.cache/zelmu/vmlinux";
}

struct params {
    long baud;
    char parity;
    int data, stop;
    bool operator==(const params &) const = default;
};

std::ostream &operator<<(std::ostream &o, const params &p)
{
    return o << p.baud << " " << p.parity << p.data << p.stop;
}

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

struct guest_case {
    int status = -1;
    std::string before, after, output;
};

// The guest's report: "@@case NAME", "@@status", "@@before", "@@after",
// "@@output", zelmu's output, "@@end".
std::map<std::string, guest_case> read_console(const std::string &path)
{
    bytes raw = read_file(path);
    std::string text;
    for (unsigned char c : raw)
        if (c != '\r') // the console's ONLCR
            text += static_cast<char>(c);
    std::map<std::string, guest_case> cases;
    const std::size_t results = text.find("@@results\n");
    if (results == std::string::npos)
        return cases;
    std::istringstream in(text.substr(results));
    guest_case *c = nullptr;
    bool in_output = false;
    for (std::string line; std::getline(in, line);) {
        if (in_output && line != "@@end") {
            c->output += line + "\n";
        } else if (line.rfind("@@case ", 0) == 0) {
            c = &cases[line.substr(7)];
        } else if (c && line.rfind("@@status ", 0) == 0) {
            c->status = std::stoi(line.substr(9));
        } else if (c && line.rfind("@@before ", 0) == 0) {
            c->before = line.substr(9);
        } else if (c && line.rfind("@@after ", 0) == 0) {
            c->after = line.substr(8);
        } else if (c && line == "@@output") {
            in_output = true;
        } else if (line == "@@end") {
            in_output = false;
        }
    }
    return cases;
}

constexpr int reg_thr = 0, reg_lcr = 3, reg_mcr = 4;
constexpr int lcr_dlab = 0x80, mcr_dtr = 0x01;
const params earlier{9600, 'E', 7, 2}; // what the guest sets before each run
const params working{1200, 'N', 8, 2}; // 8N at 1200; the two stop bits stay

TEST(uart, zelmu_on_the_8250_driver)
{
    const std::string qemu = on_path("qemu-system-x86_64");
    const std::string kernel = kernel_path();
    if (qemu.empty() || access(kernel.c_str(), R_OK) != 0)
        GTEST_SKIP() << "QEMU (qemu-system-x86) or the guest kernel (" << kernel
                     << ") is missing: tools/deps/install fetches both";

    // Everything the guest is made of and leaves behind stays in the build
    // tree, for a look after a failure.
    const std::string out = ZELMU_UART_BUILD_DIR;
    const std::string initrd = out + "/initramfs.gz";
    const std::string make_initramfs = std::string(ZELMU_UART_DIR) + "/make-initramfs";
    run_result made = run(make_initramfs, {initrd, ZELMU_STATIC_PATH, ECHO_SHIPPED_IMAGE});
    if (made.status == 2)
        GTEST_SKIP() << made.err;
    ASSERT_EQ(made.status, 0) << made.err;

    const std::string flash = out + "/chip.bin", console = out + "/console.log", trace = out + "/trace.log";
    std::filesystem::remove(flash); // a new, erased chip
    const std::string guest = std::string(ZELMU_UART_DIR) + "/guest";
    run_result r = run(ZELMU_EMU_PATH, {"--no-line-check", "--flash", flash, "--", guest, "{port}", kernel,
                                        initrd, console, trace});

    // The guest's side: zelmu's output and status, and stty -g unchanged.
    std::map<std::string, guest_case> cases = read_console(console);
    ASSERT_EQ(cases.size(), 3u) << "the guest did not report; its console:\n"
                                << std::string(read_file(console).begin(), read_file(console).end());
    const std::string port = "/dev/ttyS1";
    const std::map<std::string, std::string> expected = {
        {"full", head(port, " erase write verify") + file_lines("/work/echo.bin", 2048) +
                     "\n   erasing...\n   writing...\n" + sent(2048) + "   verifying...\n" + sent(2048) +
                     "\n"},
        {"test", head(port, " test") + "\n   transmission test...\n\n"},
        {"device", head(port, "") + "\n\n"},
    };
    for (const auto &[name, c] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.output, expected.at(name));
        EXPECT_FALSE(c.before.empty());
        EXPECT_EQ(c.after, c.before) << "stty -g changed";
    }

    // The host's side: the emulated programmer took every frame.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("zelmu-emu: verdict OK: 4 frames, all well formed, every verify matched"),
              std::string::npos)
        << r.out;
    bytes image = read_file(ECHO_SHIPPED_IMAGE);
    EXPECT_EQ(read_file(flash), image);

    // The UART's side. The window runs from the first run's 9600 7E2 to the
    // last parameter change; only ttyS1 is written in it.
    const std::vector<event> all = read_trace(trace);
    std::size_t first = all.size(), last = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].is_params) {
            if (first == all.size() && all[i].p == earlier)
                first = i;
            last = i;
        }
    ASSERT_LT(first, last) << "no parameter changes of ttyS1 in the trace";

    struct sent_byte {
        double t;
        unsigned char value;
        params p;
    };
    std::vector<sent_byte> wire;
    std::vector<std::pair<double, bool>> dtr;            // time, DTR on
    std::vector<std::pair<std::size_t, params>> changes; // bytes sent before, new parameters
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
            changes.emplace_back(wire.size(), now);
        } else if (e.addr == reg_lcr) {
            lcr = e.value;
        } else if (e.addr == reg_thr && !(lcr & lcr_dlab)) {
            wire.push_back({e.t, static_cast<unsigned char>(e.value), now});
        } else if (e.addr == reg_mcr) {
            dtr.emplace_back(e.t, e.value & mcr_dtr);
        }
    }

    // Exactly the frames, in order: erase, write, verify, then the test.
    bytes expected_wire = frame(op_erase);
    for (const bytes &f : {frame(op_write, image), frame(op_verify, image), frame(op_test, test_pattern())})
        expected_wire.insert(expected_wire.end(), f.begin(), f.end());
    bytes got(wire.size());
    std::transform(wire.begin(), wire.end(), got.begin(), [](const sent_byte &b) { return b.value; });
    ASSERT_EQ(got, expected_wire);

    // Every byte went out at 1200 baud, 8 data bits, no parity, with the
    // port's two stop bits kept.
    for (std::size_t k = 0; k < wire.size(); ++k)
        ASSERT_EQ(wire[k].p, working) << "byte " << k;

    // Each run ends with the earlier parameters back: after the verify
    // frame and after the test frame they return before zelmu next sets the
    // working ones. Setting a divisor and a format takes several register
    // writes, so changes in between may mix the two.
    const std::size_t write_at = 3, verify_at = write_at + 3 + image.size(),
                      test_at = verify_at + 3 + image.size();
    auto restored_after = [&](std::size_t end) {
        for (const auto &[bytes_before, p] : changes) {
            if (bytes_before < end)
                continue;
            if (p == earlier)
                return true;
            if (p == working)
                return false;
        }
        return false;
    };
    EXPECT_TRUE(restored_after(test_at)) << "after the full run";
    EXPECT_TRUE(restored_after(wire.size())) << "after the test";
    // The device-only run sets the working parameters and restores them.
    std::vector<params> tail;
    for (const auto &[bytes_before, p] : changes)
        if (bytes_before == wire.size() && (p == earlier || p == working) &&
            (tail.empty() || tail.back() != p))
            tail.push_back(p);
    EXPECT_EQ(tail, (std::vector<params>{earlier, working, earlier})) << "after the last byte";

    // The settles: a quiet line for a second after the erase frame and after
    // the write frame, and DTR dropped at each close (HUPCL is on).
    for (std::size_t next : {write_at, verify_at}) {
        SCOPED_TRACE("before byte " + std::to_string(next));
        const double from = wire[next - 1].t, to = wire[next].t;
        EXPECT_GE(to - from, 1.0);
        EXPECT_TRUE(std::any_of(dtr.begin(), dtr.end(),
                                [&](const auto &d) { return d.first > from && d.first < to && !d.second; }));
    }
}

} // namespace
