// SPDX-License-Identifier: MIT
// zelmu on the kernel's own USB-serial drivers, each bound to a model of
// its chip (zelmu-adapter, model.h) on dummy_hcd inside a QEMU guest.
// One test per chip, one guest per test; the cases of a chip run one after
// another in its guest (kinds/adapter/cases). The model's log is the wire:
// every byte that left the chip's UART, when, and whether at 1200 baud 8N
// or garbled.

#include "../guest.h"
#include "common.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

namespace {

// One byte leaving the UART.
struct wire_byte {
    double t;
    unsigned char value;
    bool ok;
};

// A case's log from the model (its @@log lines): "SECONDS port N wire XX
// ok" for each byte that left, among the decoded requests.
struct model_log {
    std::vector<std::string> lines;

    explicit model_log(const guest_case &c)
    {
        std::istringstream in(c.field("log"));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
    }

    std::vector<wire_byte> wire(int port = 0) const
    {
        static const std::regex byte(R"((\d+\.\d+) port (\d+) wire ([0-9a-f]{2}) (ok|garbled))");
        std::vector<wire_byte> out;
        std::smatch m;
        for (const std::string &l : lines)
            if (std::regex_match(l, m, byte) && std::stoi(m[2]) == port)
                out.push_back({std::stod(m[1]), static_cast<unsigned char>(std::stoi(m[3], nullptr, 16)),
                               m[4] == "ok"});
        return out;
    }

    // The bytes that left well: at 1200 baud, 8 data bits, no parity.
    bytes delivered(int port = 0) const
    {
        bytes b;
        for (const wire_byte &w : wire(port))
            if (w.ok)
                b.push_back(w.value);
        return b;
    }

    std::size_t garbled(int port = 0) const
    {
        const std::vector<wire_byte> w = wire(port);
        return static_cast<std::size_t>(
            std::count_if(w.begin(), w.end(), [](const wire_byte &b) { return !b.ok; }));
    }

    // The time of the first line that holds the text, or -1.
    double when(const std::string &text) const { return after(-1, text); }

    // The bits of a character (start, data, parity, stop) as the UART was
    // set at time t: from the last "line" the model logged before it.
    int bits_at(double t) const
    {
        static const std::regex line(R"((\d+\.\d+) port 0 line [0-9.]+ (\d)([NOEMS])(\d))");
        int bits = 0;
        std::smatch m;
        for (const std::string &l : lines)
            if (std::regex_match(l, m, line) && std::stod(m[1]) <= t)
                bits = 1 + std::stoi(m[2]) + (m[3] == "N" ? 0 : 1) + std::stoi(m[4]);
        return bits;
    }

    // The time of the first line after time t that holds the text, or -1.
    double after(double t, const std::string &text) const
    {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return std::stod(l) > t && l.find(text) != std::string::npos;
        });
        return found == lines.end() ? -1 : std::stod(*found);
    }

    // The UART's rate against the one the driver set, from the model's
    // first line ("clock -4.00%").
    double clock() const
    {
        static const std::regex chip(R"(.* chip .* clock ([-+][0-9.]+)% .*)");
        std::smatch m;
        for (const std::string &l : lines)
            if (std::regex_match(l, m, chip))
                return 1 + std::stod(m[1]) / 100;
        return 1;
    }

    bool has(const std::string &text) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }
};

// What a case expects.
enum class expect {
    every_byte,  // a full run: every byte of the three frames leaves, in order
    held,        // a full run while CTS holds the chip for a while: the same
    stall,       // nothing leaves: the write error within the stall's limit
    stall_write, // -w where the chip takes the frame's head and nothing leaves
    unplug,      // the adapter pulled out in the erase's settle
    refused,     // a port that cannot take 1200 baud: the opening error
    write_only,  // -w alone: every byte of the write frame leaves, in order
    mark,        // no zelmu: the model's mark, sent with SIGTERM, still logged
};

struct chip_case {
    std::string name;
    std::string model; // the model's arguments after the chip
    std::string actions;
    std::size_t image; // bytes of the example firmware it takes
    expect what;
    const char *tty = ""; // the port's name, where it is not the first
    int port = 0;         // the model's port behind it
};

// The room the tail's bound may take: a frame's bytes counted at a rate
// 3 % under the line's, for the adapter's clock error. Every other wait of
// zelmu's (the settle's second, the one character the bound adds, its
// polling) fits in the fixed 0.3 s beside it.
double margin(std::size_t frame_bytes, int bits)
{
    return 0.03 * static_cast<double>(frame_bytes) * bits / 1200;
}

class adapter : public guest_test {
  protected:
    // Boots one guest for the chip and runs its cases there, one after
    // another. stall_seconds: how long zelmu lets a line on this driver
    // show no progress.
    void boot(const std::string &chip, const std::vector<chip_case> &cases, double stall_seconds = 10)
    {
        stall_seconds_ = stall_seconds;
        // A folder of the test's own: two tests may boot one chip's guest.
        start("adapter", chip, ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::vector<std::string> files = {ZELMU_ADAPTER_PATH, modules_dir() + "/dummy_hcd.ko"};
        std::string list;
        for (const chip_case &c : cases) {
            const bool zelmu_runs = c.what != expect::mark;
            if (zelmu_runs)
                files.push_back(file(image_name(c).substr(6), image(c)));
            list += c.name + "|" + chip + " " + c.model + "|" + c.tty + "|" + c.actions +
                    (zelmu_runs ? " " + image_name(c) : "") + "\n";
        }
        files.push_back(file("adapter-cases", bytes(list.begin(), list.end())));
        const std::map<std::string, guest_case> reported = run_models(files, cases.size());
        if (IsSkipped())
            return;
        for (const chip_case &c : cases) {
            SCOPED_TRACE(chip + " " + c.name);
            ASSERT_EQ(reported.count(c.name), 1u) << text_of(console());
            check(chip, c, reported.at(c.name));
        }
    }

    static std::string image_name(const chip_case &k)
    {
        return "/work/image-" + std::to_string(k.image) + ".bin";
    }

    // The example firmware cut to the case's size, or padded as erased
    // flash.
    static bytes image(const chip_case &k)
    {
        bytes b = read_file(ECHO_SHIPPED_IMAGE);
        b.resize(k.image, 0xff);
        return b;
    }

    static std::string head_and_file(const chip_case &k, const std::string &port, const std::string &actions)
    {
        return head(port, actions) + file_lines(image_name(k), static_cast<int>(k.image));
    }

    // The quiet gaps of a full run at the model's wire, from the last byte
    // of a frame to the first of the next: at least the settle's second,
    // and at most 1.5 s plus the margin for the frame (a driver's own wait
    // at the close ends at zelmu's tick; the guest's one CPU, starved on two
    // busy cores, wakes zelmu from its second late by a tenth of a second
    // and more), plus whatever time CTS held the chip, plus the time the
    // driver took to close and reopen the port (the settle's close drops
    // DTR, its reopen raises it: a loaded machine stretches that part,
    // which is the kernel's and the chip's, not zelmu's). From the last
    // byte of the verify frame: the restore within 0.3 s plus the margin
    // (plus CTS's time), and zelmu's end (the model's mark) within 0.5 s
    // plus the margin. Prints what it measured, for the record.
    void check_quiet(const std::string &chip, const chip_case &k, const model_log &log,
                     const guest_case &c) const
    {
        const std::vector<wire_byte> wire = log.wire();
        const std::size_t n = k.image, write_at = 3, verify_at = write_at + 3 + n;
        ASSERT_EQ(wire.size(), verify_at + 3 + n);
        const double held =
            k.what == expect::held ? log.when("port 0 cts up") - log.when("port 0 cts low") : 0;
        if (k.what == expect::held) {
            // The chip held its output while CTS was low: the driver turned
            // its flow control on, and the model honoured it.
            ASSERT_GT(log.when("port 0 cts low"), 0) << "CTS never dropped";
            ASSERT_GT(held, 0) << "CTS never rose";
            for (const wire_byte &w : wire)
                EXPECT_FALSE(w.t > log.when("port 0 cts low") + 0.02 && w.t < log.when("port 0 cts up"))
                    << "a byte left while CTS was low, at " << w.t;
        }
        std::ostringstream measured;
        measured << "measured " << chip << " " << k.name << " " << k.model << ": delivered "
                 << log.delivered().size() << "/" << wire.size() << " garbled " << log.garbled();
        for (std::size_t next : {write_at, verify_at}) {
            const std::size_t frame_bytes = next == write_at ? 3 : 3 + n;
            const double last = wire[next - 1].t;
            const int bits = log.bits_at(last);
            const double gap = wire[next].t - last;
            const double dropped = log.after(last, "port 0 dtr 0"),
                         raised = log.after(dropped, "port 0 dtr 1");
            ASSERT_TRUE(dropped > 0 && raised > 0 && raised < wire[next].t)
                << "no close and reopen before byte " << next;
            const double limit = settle_seconds + 0.5 + margin(frame_bytes, bits) + held + (raised - dropped);
            EXPECT_GE(gap, settle_seconds) << "quiet before byte " << next;
            EXPECT_LE(gap, limit) << "quiet before byte " << next;
            measured << ", gap " << gap << " (limit " << limit << ", reopen " << raised - dropped << ")";
        }
        const double last = wire.back().t;
        const int bits = log.bits_at(last);
        const double restored = log.after(last, "port 0 line "), mark = log.when(" mark");
        ASSERT_GT(restored, 0) << "no restore after the last byte";
        ASSERT_GT(mark, 0) << "no mark of zelmu's end";
        const double restore_limit = 0.3 + margin(3 + n, bits) + held;
        const double end_limit = 0.5 + margin(3 + n, bits) + held;
        EXPECT_LE(restored - last, restore_limit) << "from the last byte to the restore";
        EXPECT_LE(mark - last, end_limit) << "from the last byte to zelmu's end";
        // The wire's limit: every character at the UART's own rate and the
        // two settles' seconds.
        const double wire_limit =
            static_cast<double>(wire.size()) * bits / (1200 * log.clock()) + 2 * settle_seconds;
        measured << ", restore " << restored - last << " (limit " << restore_limit << "), end " << mark - last
                 << " (limit " << end_limit << "), zelmu " << c.seconds << " s, " << c.seconds - wire_limit
                 << " s beyond the wire";
        std::cout << measured.str() << "\n";
    }

    void check(const std::string &chip, const chip_case &k, const guest_case &c) const
    {
        const std::string port = c.field("device");
        const int n = static_cast<int>(k.image);
        const bytes image_ = image(k);
        const model_log log(c);
        const double seconds = c.seconds;
        EXPECT_TRUE(k.what == expect::mark || !c.before.empty());
        switch (k.what) {
        case expect::mark:
            // The guest stopped the model, sent the mark and SIGTERM, and
            // let it go on: it takes both at one moment, the end first.
            EXPECT_EQ(c.status, 0);
            EXPECT_TRUE(log.has(" mark")) << "the mark that came with SIGTERM was lost";
            break;
        case expect::every_byte:
        case expect::held:
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(c.output, head_and_file(k, port, " erase write verify") +
                                    "\n   erasing...\n   writing...\n" + sent(n) + "   verifying...\n" +
                                    sent(n) + "\n");
            EXPECT_EQ(c.after, c.before) << "stty -g changed";
            EXPECT_EQ(log.delivered(), erase_write_verify(image_)) << "the bytes that left at 1200 baud 8N";
            EXPECT_EQ(log.garbled(), 0u) << "bytes that left at another speed or format";
            check_quiet(chip, k, log, c);
            break;
        case expect::stall:
            EXPECT_EQ(c.status, 1);
            EXPECT_EQ(c.output, head_and_file(k, port, " erase write") + "\n   erasing...\n" + write_error);
            // No sooner than the stall's limit (the guest's clock counts in
            // hundredths), and within 5 s more, as every stall in a guest:
            // eight guests on two busy cores stretch the erase, its settle
            // and the exit around it.
            EXPECT_GE(seconds, stall_seconds_ - 0.01);
            EXPECT_LE(seconds, stall_seconds_ + 5);
            break;
        case expect::stall_write:
            EXPECT_EQ(c.status, 1);
            EXPECT_EQ(c.output,
                      head_and_file(k, port, " write") + "\n   writing...\n" + sent(n) + write_error);
            // No sooner than the stall's limit (the guest's clock counts in
            // hundredths), and within 5 s more, as every stall in a guest:
            // eight guests on two busy cores stretch the erase, its settle
            // and the exit around it.
            EXPECT_GE(seconds, stall_seconds_ - 0.01);
            EXPECT_LE(seconds, stall_seconds_ + 5);
            break;
        case expect::unplug:
            EXPECT_EQ(c.status, 1);
            EXPECT_EQ(c.output, head_and_file(k, port, " erase write") + "\n   erasing...\n   writing...\n" +
                                    write_error);
            EXPECT_TRUE(log.has(" unplug")) << "the model was not unplugged";
            EXPECT_EQ(log.delivered(), frame(op_erase));
            EXPECT_LT(seconds, 8);
            EXPECT_EQ(c.after, "none") << "the port outlived the unplug";
            break;
        case expect::refused:
            EXPECT_EQ(c.status, 1);
            EXPECT_EQ(c.output, head_and_file(k, port, " erase write verify") + "\n" + open_error);
            EXPECT_TRUE(log.wire(k.port).empty()) << "bytes left the refused port";
            EXPECT_TRUE(log.has("port " + std::to_string(k.port) + " total taken 0 "))
                << "the refused port took bytes";
            break;
        case expect::write_only: {
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(c.output, head_and_file(k, port, " write") + "\n   writing...\n" + sent(n) + "\n");
            EXPECT_EQ(c.after, c.before) << "stty -g changed";
            EXPECT_EQ(log.delivered(), frame(op_write, image_)) << "the bytes that left at 1200 baud 8N";
            EXPECT_EQ(log.garbled(), 0u) << "bytes that left at another speed or format";
            // The write's settle comes before the restore: its second, its
            // close's wait and its reopen are in the time to the restore.
            const std::vector<wire_byte> wire = log.wire();
            ASSERT_FALSE(wire.empty());
            const double last = wire.back().t;
            const double dropped = log.after(last, "port 0 dtr 0"),
                         raised = log.after(dropped, "port 0 dtr 1");
            const double restored = log.after(raised, "port 0 line "), end = log.when(" mark") - last;
            ASSERT_TRUE(dropped > 0 && raised > 0 && restored > 0) << "no settle and restore after the frame";
            const double end_limit =
                settle_seconds + 0.5 + margin(wire.size(), log.bits_at(last)) + (raised - dropped);
            EXPECT_GE(restored - last, settle_seconds) << "from the last byte to the restore";
            EXPECT_LE(end, end_limit) << "from the last byte to zelmu's end";
            std::cout << "measured " << chip << " " << k.name << ": delivered " << log.delivered().size()
                      << "/" << 3 + n << " garbled " << log.garbled() << ", end " << end << " (limit "
                      << end_limit << "), zelmu " << seconds << " s\n";
            break;
        }
        }
    }

    double stall_seconds_ = 10;
};

// CH340 on ch341: the driver has no way to ask the chip whether its buffer
// is empty, and rewrites its speed at every open. The purging CH340 loses
// what it holds whenever that happens. Its packets are 32 bytes, its
// smallest buffer one of them. Its driver (6.1) has no RTS/CTS in the chip.
TEST_F(adapter, ch340)
{
    boot("ch340", {{"small", "--buffer 32", "-e -w -v", 288, expect::every_byte},
                   {"small_purge", "--buffer 32 --purge-on-init", "-e -w -v", 288, expect::every_byte},
                   {"stall", "--stall", "-e -w", 288, expect::stall},
                   {"unplug", "--unplug-at 3", "-e -w", 288, expect::unplug},
                   {"mark_with_term", "", "mark-then-term", 0, expect::mark}});
}

// The CH340 with buffers that hold a whole frame (the 4096 one purging),
// and one whose UART runs 2 % slow: what a chip holds leaves no sooner
// than its own clock lets it.
TEST_F(adapter, ch340_large)
{
    boot("ch340", {{"middle", "--buffer 1024", "-e -w -v", 600, expect::every_byte},
                   {"large_purge", "--buffer 4096 --purge-on-init", "-e -w -v", 1024, expect::every_byte},
                   {"slow", "--buffer 1024 --baud-error -2", "-e -w -v", 600, expect::every_byte}});
}

// The CH340 at its own buffer with a UART 4 % slow and 1 % fast: a 1 KB
// frame fills the buffer for some 6 s, from which zelmu measures the chip's
// own rate; every byte leaves, the gaps after its own last byte.
TEST_F(adapter, ch340_rate)
{
    boot("ch340", {{"slow_4", "--baud-error -4", "-e -w -v", 1024, expect::every_byte},
                   {"fast_1", "--baud-error +1", "-e -w -v", 1024, expect::every_byte}});
}

// The CH340 at its own buffer straying from the chip that takes each
// packet the moment it has room: it takes them late and then in bursts
// (10 to 40 ms, now and then 100 ms), frees its room 4 bytes at a time,
// and its clock slows by 2 % a minute. A 4 KB image, whose frames fill
// the buffer for 34 s each: every byte leaves before the restore.
TEST_F(adapter, ch340_stray)
{
    boot("ch340",
         {{"late_drifting", "--late --room-block 4 --drift -2", "-e -w -v", 4096, expect::every_byte}});
}

// FT232R on ftdi_sio: the driver asks the chip whether its transmitter is
// empty (the modem status's TEMT bit), so tcdrain() waits for the chip; the
// open's reset purges it. CTS low holds the chip's output (RTS/CTS flow
// control in the chip, which the driver turns on for crtscts).
TEST_F(adapter, ft232r)
{
    boot("ft232r", {{"full", "", "-e -w -v", 288, expect::every_byte},
                    {"stall", "--cts-low", "-e -w", 288, expect::stall},
                    {"unplug", "--unplug-at 3", "-e -w", 288, expect::unplug}});
}

// CP2102 on cp210x: tcdrain() waits for the chip's out-queue count
// (GET_COMM_STATUS); the close purges the chip.
TEST_F(adapter, cp2102)
{
    boot("cp2102", {{"full", "", "-e -w -v", 672, expect::every_byte},
                    {"stall", "--cts-low", "-e -w", 672, expect::stall}});
}

// CP2105 on cp210x: the first (ECI) port works as a CP2102 does; the
// second (SCI) port cannot go below 2400 baud, and the driver sets 2400
// when asked for 1200.
TEST_F(adapter, cp2105)
{
    boot("cp2105", {{"full", "", "-e -w -v", 320, expect::every_byte},
                    {"second_port", "", "-e -w -v", 320, expect::refused, "ttyUSB1", 1}});
}

// PL2303 (HX protocol) on pl2303: no way to ask the chip whether it is
// empty; the last close waits of its own 2 s at 1200 baud and 256
// character times above it (the driver's drain_delay), in a sleep that
// zelmu's tick ends once the tail's bound has passed, so its gaps keep the
// limits of every other chip. Its RTS/CTS flow control is in the chip: with CTS low for 3 s
// once the chip has taken the whole run, the tail waits in the chip and
// must still leave before the restore; with CTS low for good the chip
// takes what fits in its buffer and sends nothing: the driver reports the
// whole frame taken, and the write stalls in the drain.

TEST_F(adapter, pl2303)
{
    boot("pl2303", {{"small", "--buffer 64", "-e -w -v", 288, expect::every_byte},
                    {"held", "--cts-low-for 3 --cts-low-after 585", "-e -w -v", 288, expect::held},
                    {"stall", "--cts-low", "-w", 288, expect::stall_write},
                    {"unplug", "--unplug-at 3", "-e -w", 288, expect::unplug}});
}

TEST_F(adapter, pl2303_large)
{
    boot("pl2303", {{"middle", "--buffer 1024", "-e -w -v", 600, expect::every_byte},
                    {"large", "--buffer 4096", "-e -w -v", 1024, expect::every_byte}});
}

// The PL2303 at its own buffer, 4 % slow and 1 % fast as the CH340 above,
// and with CTS low for 3 s in the middle of the write frame, once the chip
// has taken 600 bytes: the window of its measured rate ends there, and the
// tail still leaves before the restore.
TEST_F(adapter, pl2303_rate)
{
    boot("pl2303",
         {{"slow_4", "--baud-error -4", "-e -w -v", 1024, expect::every_byte},
          {"fast_1", "--baud-error +1", "-e -w -v", 1024, expect::every_byte},
          {"held_in_window", "--cts-low-for 3 --cts-low-after 600", "-e -w -v", 1024, expect::held}});
}

// A CDC-ACM device on cdc-acm: the driver counts its write buffers whole
// (20 packets, 1280 bytes) in its queue, whatever each holds; a 4096-byte
// frame through a 64-byte buffer must not look stalled to the common
// 10 s limit, and a device that takes nothing is.
TEST_F(adapter, cdc_acm)
{
    boot("cdc-acm", {{"small", "--buffer 64", "-e -w -v", 288, expect::every_byte},
                     {"line_rate", "--buffer 64", "-w", 4096, expect::write_only},
                     {"stall", "--stall", "-e -w", 96, expect::stall},
                     {"unplug", "--unplug-at 3", "-e -w", 96, expect::unplug}});
}

// The CDC-ACM device straying as the CH340 above, at its one packet of
// buffer: each late packet leaves the line idle a while.
TEST_F(adapter, cdc_acm_stray)
{
    boot("cdc-acm",
         {{"late_drifting", "--buffer 64 --late --drift -2", "-e -w -v", 4096, expect::every_byte}});
}

TEST_F(adapter, cdc_acm_large)
{
    boot("cdc-acm", {{"middle", "--buffer 1024", "-e -w -v", 600, expect::every_byte},
                     {"large", "--buffer 4096", "-e -w -v", 1024, expect::every_byte},
                     {"slow", "--buffer 1024 --baud-error -2", "-e -w -v", 600, expect::every_byte}});
}

} // namespace
