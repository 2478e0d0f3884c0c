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

    bool has(const std::string &text) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }
};

// What a case expects.
enum class expect {
    every_byte,  // a full run: every byte of the three frames leaves, in order
    stall,       // nothing leaves: the write error within the stall's limit
    stall_write, // -w where the chip takes the frame's head and nothing leaves
    unplug,      // the adapter pulled out in the erase's settle
    refused,     // a port that cannot take 1200 baud: the opening error
    write_only,  // -w alone: every byte of the write frame leaves, in order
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

class adapter : public guest_test {
  protected:
    // Boots one guest for the chip and runs its cases there, one after
    // another. close_seconds: what the driver's close waits of its own;
    // stall_seconds: how long zelmu lets a line on this driver show no
    // progress.
    void boot(const std::string &chip, const std::vector<chip_case> &cases, double close_seconds = 0,
              double stall_seconds = 10)
    {
        close_seconds_ = close_seconds;
        stall_seconds_ = stall_seconds;
        start("adapter", chip);
        std::vector<std::string> files = {ZELMU_ADAPTER_PATH, modules_dir() + "/dummy_hcd.ko"};
        std::string list;
        for (const chip_case &c : cases) {
            files.push_back(file(image_name(c).substr(6), image(c)));
            list += c.name + "|" + chip + " " + c.model + "|" + c.tty + "|" + c.actions + " " +
                    image_name(c) + "\n";
        }
        files.push_back(file("adapter-cases", bytes(list.begin(), list.end())));
        if (access(files[1].c_str(), R_OK) != 0) {
            skip("no dummy_hcd.ko in " + modules_dir() + ": tools/deps/install unpacks the modules");
            return;
        }
        if (!pack(files))
            return;
        const finished r = run(guest(), guest_args("none", 200));
        EXPECT_EQ(r.status, 0) << r.err;
        const std::map<std::string, guest_case> reported = report(cases.size());
        for (const chip_case &c : cases) {
            SCOPED_TRACE(chip + " " + c.name);
            ASSERT_EQ(reported.count(c.name), 1u) << text_of(console());
            check(c, reported.at(c.name));
        }
    }

    static std::string image_name(const chip_case &k)
    {
        return "/work/image-" + std::to_string(k.image) + ".bin";
    }

    static bytes image(const chip_case &k)
    {
        bytes b = read_file(ECHO_SHIPPED_IMAGE);
        b.resize(k.image);
        return b;
    }

    static std::string head_and_file(const chip_case &k, const std::string &port, const std::string &actions)
    {
        return head(port, actions) + file_lines(image_name(k), static_cast<int>(k.image));
    }

    void check(const chip_case &k, const guest_case &c) const
    {
        const std::string port = c.field("device");
        const int n = static_cast<int>(k.image);
        const bytes image_ = image(k);
        const model_log log(c);
        const double seconds = c.seconds;
        EXPECT_FALSE(c.before.empty());
        switch (k.what) {
        case expect::every_byte: {
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(c.output, head_and_file(k, port, " erase write verify") +
                                    "\n   erasing...\n   writing...\n" + sent(n) + "   verifying...\n" +
                                    sent(n) + "\n");
            EXPECT_EQ(c.after, c.before) << "stty -g changed";
            const bytes expected = erase_write_verify(image_);
            EXPECT_EQ(log.delivered(), expected) << "the bytes that left at 1200 baud 8N";
            EXPECT_EQ(log.garbled(), 0u) << "bytes that left at another speed or format";
            // The quiet second between frames, counted from the last byte
            // of a frame leaving the chip to the first of the next.
            const std::vector<wire_byte> wire = log.wire();
            const std::size_t write_at = 3, verify_at = write_at + 3 + image_.size();
            ASSERT_EQ(wire.size(), expected.size());
            // At most the settle's second and its half-second margin, plus
            // the wait for what the chip may hold, which is never more
            // than the frame (a character time, 11 bits, a byte), plus
            // what the driver's close waits.
            for (std::size_t next : {write_at, verify_at}) {
                const double gap = wire[next].t - wire[next - 1].t;
                const double tail = static_cast<double>(next == write_at ? 3 : 3 + image_.size()) * 11 / 1200;
                EXPECT_GE(gap, 1.0) << "quiet before byte " << next;
                EXPECT_LE(gap, 1.5 + tail + close_seconds_) << "quiet before byte " << next;
            }
            break;
        }
        case expect::stall:
            EXPECT_EQ(c.status, 1);
            EXPECT_EQ(c.output, head_and_file(k, port, " erase write") + "\n   erasing...\n" + write_error);
            // No sooner than the stall's limit (the guest's clock counts in
            // hundredths), and within 13 s, as every stall in a guest.
            EXPECT_GE(seconds, stall_seconds_ - 0.01);
            EXPECT_LE(seconds, 13.0);
            break;
        case expect::stall_write:
            EXPECT_EQ(c.status, 1);
            EXPECT_EQ(c.output,
                      head_and_file(k, port, " write") + "\n   writing...\n" + sent(n) + write_error);
            // No sooner than the stall's limit (the guest's clock counts in
            // hundredths), and within 13 s, as every stall in a guest.
            EXPECT_GE(seconds, stall_seconds_ - 0.01);
            EXPECT_LE(seconds, 13.0);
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
        case expect::write_only:
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(c.output, head_and_file(k, port, " write") + "\n   writing...\n" + sent(n) + "\n");
            EXPECT_EQ(c.after, c.before) << "stty -g changed";
            EXPECT_EQ(log.delivered(), frame(op_write, image_)) << "the bytes that left at 1200 baud 8N";
            EXPECT_EQ(log.garbled(), 0u) << "bytes that left at another speed or format";
            break;
        }
    }

    double close_seconds_ = 0;
    double stall_seconds_ = 10;
};

// CH340 on ch341: the driver has no way to ask the chip whether its buffer
// is empty, and rewrites its speed at every open. The purging CH340 loses
// what it holds whenever that happens.
TEST_F(adapter, ch340)
{
    boot("ch340", {{"full", "", "-e -w -v", 288, expect::every_byte},
                   {"purge", "--purge-on-init", "-e -w -v", 288, expect::every_byte},
                   {"stall", "--stall", "-e -w", 288, expect::stall},
                   {"unplug", "--unplug-at 3", "-e -w", 288, expect::unplug}});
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
// empty; the close waits 256 character times of its own (2.1 s at 1200
// baud, the driver's drain_delay), the restore none. With CTS low the chip
// takes what fits in its buffer and sends nothing: the driver reports the
// whole frame taken, and the write stalls in the drain.
TEST_F(adapter, pl2303)
{
    boot("pl2303",
         {{"full", "", "-e -w -v", 288, expect::every_byte},
          {"stall", "--cts-low", "-w", 288, expect::stall_write},
          {"unplug", "--unplug-at 3", "-e -w", 288, expect::unplug}},
         256 * 10.0 / 1200);
}

// A CDC-ACM device on cdc-acm: the driver counts its write buffers of 20
// packets whole, but zelmu fills each with one packet, so its queue falls
// every packet: a 4096-byte frame through a 64-byte buffer never looks
// stalled, and a device that takes nothing is after the common 10 s.
TEST_F(adapter, cdc_acm)
{
    boot("cdc-acm",
         {{"full", "", "-e -w -v", 96, expect::every_byte},
          {"line_rate", "", "-w", 4096, expect::write_only},
          {"stall", "--stall", "-e -w", 96, expect::stall},
          {"unplug", "--unplug-at 3", "-e -w", 96, expect::unplug}},
         0, 10);
}

} // namespace
