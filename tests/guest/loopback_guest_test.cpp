// SPDX-License-Identifier: MIT
// zelmu-port --loopback in QEMU guests: on the adapter models (the kind
// loopback, zelmu-adapter with its wire from TXD to RXD) against the
// model's own truth, and on the 8250's own loopback (the kind uart).
//
// The model logs when each byte began to leave its UART and the most its
// buffer held, on a clock whose place on CLOCK_MONOTONIC it logs too; the
// probe's times are on CLOCK_MONOTONIC in the same guest. So the probe's
// rate, its chip's backlog and when it says the last byte left can each be
// held against what the model did, and its verdict against a zelmu run on
// the same model.

#include "common.h"
#include "guest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

namespace {

// What the model logged of one run.
struct truth {
    std::vector<double> wire; // when each byte began to leave, on CLOCK_MONOTONIC
    std::vector<std::string> lines;
    double clock = 1; // the UART's rate over the set one
    long held_most = -1;
    double offset = 0; // CLOCK_MONOTONIC less the log's time

    explicit truth(const guest_case &c)
    {
        std::istringstream in(c.field("log"));
        static const std::regex wire_re(R"((\d+\.\d+) port 0 wire [0-9a-f]{2} ok)"),
            mono(R"((\d+\.\d+) monotonic (\d+\.\d+))"), chip(R"(.* chip .* clock ([-+][0-9.]+)% .*)"),
            total(R"(.* port 0 total .* held most (\d+))");
        std::smatch m;
        for (std::string l; std::getline(in, l);) {
            lines.push_back(l);
            if (std::regex_match(l, m, wire_re))
                wire.push_back(std::stod(m[1]));
            else if (std::regex_match(l, m, mono))
                offset = std::stod(m[2]) - std::stod(m[1]);
            else if (std::regex_match(l, m, chip))
                clock = 1 + std::stod(m[1]) / 100;
            else if (std::regex_match(l, m, total))
                held_most = std::stol(m[1]);
        }
        std::transform(wire.begin(), wire.end(), wire.begin(), [this](double t) { return t + offset; });
    }

    // The first line after time t (on CLOCK_MONOTONIC) that holds text.
    double after(double t, const std::string &text) const
    {
        for (const std::string &l : lines)
            if (std::stod(l) + offset > t && l.find(text) != std::string::npos)
                return std::stod(l) + offset;
        return -1;
    }
};

// The verdict a case expects.
enum class verdict {
    waits_for_chip, // the driver asks its chip (tcdrain() waits for it): safe
    as_the_model,   // the model's truth's: safe on a machine that keeps zelmu's looks on time
    unsafe,         // zelmu's bound does not hold on this model
};

struct probe_case {
    const char *name;
    const char *model; // the chip and its options
    long bytes;        // the pattern's length
    verdict expected;
    bool rate;        // the rate is the UART's (no stop in between)
    long packet;      // the chip's bulk OUT packet: the backlog's tolerance
    long zelmu_image; // where zelmu runs -w after the probe, the image's bytes; 0 none
};

// One guest per group of cases, so that the groups run side by side.
class loopback_adapter : public guest_test {
  protected:
    void boot(const std::string &group, const std::vector<probe_case> &cases)
    {
        start("loopback", group);
        std::string list;
        std::vector<std::string> files = {ZELMU_ADAPTER_PATH, modules_dir() + "/dummy_hcd.ko",
                                          ZELMU_PORT_STATIC_PATH};
        for (const probe_case &k : cases) {
            list +=
                group + "|" + k.name + "|" + k.model + " --loopback|--bytes " + std::to_string(k.bytes) + "|";
            if (k.zelmu_image > 0) {
                bytes image = read_file(ECHO_SHIPPED_IMAGE);
                image.resize(static_cast<std::size_t>(k.zelmu_image), 0xff);
                files.push_back(file("image-" + std::to_string(k.zelmu_image) + ".bin", image));
                list += "-w /work/image-" + std::to_string(k.zelmu_image) + ".bin";
            }
            list += "\n";
        }
        files.push_back(file("loopback-cases", bytes(list.begin(), list.end())));
        // A run whose probe the machine held for a quarter of a second or
        // more (its resolution says so) judges nothing: the guest runs
        // again, up to three times, and then the resolution fails the case.
        std::map<std::string, guest_case> reported;
        for (int attempt = 1;; ++attempt) {
            reported = run_models(files, cases.size());
            if (IsSkipped())
                return;
            const double widest = widest_resolution(reported);
            if (HasFailure() || widest < resolution_that_tells || attempt == 3)
                break;
            std::cout << "the machine held the probe (a resolution of " << widest << " s): run again\n";
        }
        for (const probe_case &k : cases) {
            SCOPED_TRACE(k.name);
            ASSERT_EQ(reported.count(k.name), 1u) << text_of(console());
            check(k, reported.at(k.name));
        }
    }

    // Past this the resolution tells nothing: on two busy cores a reader
    // may run 40 ms late, and a look at the queue far later.
    static constexpr double resolution_that_tells = 0.25;

    static double widest_resolution(const std::map<std::string, guest_case> &reported)
    {
        double widest = 0;
        for (const auto &[name, c] : reported) {
            const nlohmann::json j = nlohmann::json::parse(c.output, nullptr, false);
            if (j.is_object() && j.contains("resolution_s"))
                widest = std::max(widest, j["resolution_s"].get<double>());
        }
        return widest;
    }

    static void check(const probe_case &k, const guest_case &c)
    {
        const nlohmann::json j = nlohmann::json::parse(c.output, nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.output;
        const truth t(c);
        const std::string said = j.value("verdict", "");
        const std::map<std::string, int> status_of = {
            {"safe", 0}, {"chip_says_empty", 0}, {"unsafe", 1}, {"within_resolution", 3}};
        ASSERT_EQ(status_of.count(said), 1u) << c.output;
        EXPECT_EQ(c.status, status_of.at(said)) << c.output;
        EXPECT_EQ(j["safe"], c.status == 0) << c.output;
        EXPECT_EQ(j["back"], k.bytes) << c.output;
        ASSERT_GE(t.wire.size(), static_cast<std::size_t>(k.bytes)) << "the pattern did not leave the UART";
        ASSERT_TRUE(j.contains("margin_s")) << c.output;

        // The model's truth: its rate, the most it held, and when the
        // pattern's last byte ended on the wire (10 bits: the port's one
        // stop bit kept).
        const double first = j["first_write_monotonic"].get<double>();
        const double last_left = t.wire[static_cast<std::size_t>(k.bytes) - 1] + 10 / (1200 * t.clock);
        const double wait_end = first + j["wait_end_s"].get<double>();
        const double said_left = first + j["last_left_s"].get<double>();
        // The line's own rate: its bytes' mean pace, the clock's where the
        // chip sent back to back (a loaded guest may leave it short of
        // bytes now and then).
        const double true_error = (10 * (static_cast<double>(k.bytes) - 1) /
                                       (t.wire[static_cast<std::size_t>(k.bytes) - 1] - t.wire[0]) / 1200 -
                                   1) *
                                  100;
        std::cout << "measured " << k.name << " (" << k.model << ", " << k.bytes << " bytes): rate "
                  << j["rate_error_percent"].get<double>() << " % (model " << true_error << " %, clock "
                  << (t.clock - 1) * 100 << " %), held " << j["chip_held"] << " (model " << t.held_most
                  << "), last byte left " << said_left - last_left << " s from the model's, receive delay "
                  << j["receive_delay_s"] << " s from " << j["receive_delay_from"] << ", margin "
                  << j["margin_s"] << " s (model " << wait_end - last_left << " s), resolution "
                  << j["resolution_s"] << " s " << j["resolution_parts_s"] << ", " << said;
        // The probe puts the last byte's departure where it was, within
        // the resolution it gives (and the model's own log, good to a
        // millisecond or two): the send path's latency, the reads' timing
        // and the receive path's jitter are in it. So its verdict is the
        // truth's wherever the truth is beyond the resolution; within it,
        // it says so, or "safe" on the chip's own word. zelmu's bound rests
        // on looks at the queue in time; on a machine too loaded for that
        // it may end early, and the probe must then say so.
        const double true_margin = wait_end - last_left;
        const double resolution = j["resolution_s"].get<double>();
        constexpr double log_grain = 0.003;
        EXPECT_LE(std::fabs(said_left - last_left), resolution + log_grain)
            << "the last byte's departure is not within the probe's resolution";
        EXPECT_LT(resolution, resolution_that_tells)
            << "a resolution that tells nothing, three runs in a row";
        if (said == "safe") {
            EXPECT_GE(true_margin, -log_grain) << c.output;
        }
        if (said == "unsafe") {
            EXPECT_LT(true_margin, log_grain) << c.output;
        }
        switch (k.expected) {
        case verdict::waits_for_chip:
            EXPECT_GE(true_margin, -0.005) << "the driver did not wait for its chip";
            EXPECT_EQ(c.status, 0) << c.output;
            EXPECT_TRUE(said == "safe" || said == "chip_says_empty") << c.output;
            EXPECT_NE(c.output.find("\"tells_when_empty\":true"), std::string::npos) << c.output;
            break;
        case verdict::as_the_model:
            if (std::fabs(true_margin) > resolution + log_grain) {
                EXPECT_EQ(said, true_margin >= 0 ? "safe" : "unsafe") << c.output;
            }
            if (true_margin < 0)
                std::cout << " [zelmu's own wait ended before the last byte left]";
            break;
        case verdict::unsafe:
            // The case's premise first, from the model's truth: a case
            // whose model did not make zelmu's wait end well before the
            // last byte left proves nothing.
            ASSERT_LT(true_margin, -0.1) << "the model's truth is not the case's";
            EXPECT_EQ(said, std::fabs(true_margin) > resolution + log_grain ? "unsafe" : "within_resolution")
                << c.output;
            break;
        }
        if (k.rate) {
            // The rate is good to 0.2 %, or to what the resolution allows
            // over the pattern's time on the wire, where the machine held
            // the probe's reads.
            const double on_wire = t.wire[static_cast<std::size_t>(k.bytes) - 1] - t.wire[0];
            EXPECT_NEAR(j["rate_error_percent"].get<double>(), true_error,
                        std::max(0.2, 100 * resolution / on_wire))
                << c.output;
        }
        EXPECT_NEAR(j["chip_held"].get<double>(), static_cast<double>(t.held_most),
                    static_cast<double>(k.packet))
            << c.output;

        // zelmu on the same model: its wait (the settle's close drops DTR)
        // ends after its frame's last byte as far as the probe said.
        if (k.zelmu_image > 0) {
            EXPECT_EQ(c.field("zelmu_status"), "0");
            const std::size_t frame_bytes = 3 + static_cast<std::size_t>(k.zelmu_image);
            ASSERT_EQ(t.wire.size(), static_cast<std::size_t>(k.bytes) + frame_bytes);
            const double zelmu_left = t.wire.back() + 10 / (1200 * t.clock);
            const double closed = t.after(zelmu_left, "port 0 dtr 0");
            ASSERT_GT(closed, 0) << "no close after zelmu's frame";
            std::cout << ", zelmu's own " << closed - zelmu_left << " s";
            EXPECT_NEAR(closed - zelmu_left, j["margin_s"].get<double>(), 0.15)
                << "the probe's bound is not the one zelmu waits for";
        }
        std::cout << "\n";
    }
};

// CH340 (ch341): received bytes come back in packets of 32, or after the
// chip's timer. Its smallest buffer, one packet; and one that holds the
// whole pattern, which zelmu's bound then counts at the margin's rate, and
// which a zelmu run on the same model waits for as the probe said.
TEST_F(loopback_adapter, ch340)
{
    boot("ch340", {{"small", "ch340 --buffer 32", 1024, verdict::as_the_model, true, 32, 0},
                   {"large", "ch340 --buffer 1024", 1024, verdict::as_the_model, true, 32, 1021}});
}

TEST_F(loopback_adapter, pl2303)
{
    boot("pl2303", {{"own", "pl2303", 1024, verdict::as_the_model, true, 64, 0}});
}

// CDC-ACM: a queue that counts whole write buffers.
TEST_F(loopback_adapter, cdc_acm)
{
    boot("cdc_acm", {{"small", "cdc-acm --buffer 64", 1024, verdict::as_the_model, true, 64, 0},
                     {"large", "cdc-acm --buffer 4096", 1024, verdict::as_the_model, true, 64, 0}});
}

// FT232R (ftdi_sio): tcdrain() waits for the chip's TEMT, and received
// bytes wait up to the latency timer the driver set (16 ms), behind a
// receive path of 50 ms: the last byte comes back well after zelmu's wait
// has ended, which is still after it left.
TEST_F(loopback_adapter, ft232r)
{
    boot("ft232r", {{"latency", "ft232r --rx-delay 0.05", 1024, verdict::waits_for_chip, true, 64, 0}});
}

// Where zelmu's bound does not hold: a UART 6 % slow with a buffer that
// holds the whole pattern, past the margin of 3 % the bound counts where
// it cannot measure the rate; and a UART that stops for a second once the
// chip has taken the last packet, with 128 bytes still in its buffer: a
// machine would have to run zelmu's looks most of a second late for its
// wait to come out after the last byte.
TEST_F(loopback_adapter, unsafe)
{
    boot("unsafe", {{"slow_6", "ch340 --buffer 1024 --baud-error -6", 1024, verdict::unsafe, true, 32, 0},
                    {"stop", "ch340 --pause-for 1 --pause-after 896", 1024, verdict::unsafe, false, 32, 0}});
}

// The 8250 with --internal: the 16550's own loopback, no far end. QEMU's
// UART has no bit timing (a byte goes at once, its transmitter is empty at
// once), so the rate and the verdict mean nothing there: the echo is
// checked, whole and in order through the loop bit, and the loop bit
// cleared again (a second probe without --internal hears nothing).
class loopback_uart : public guest_test {};

TEST_F(loopback_uart, internal)
{
    start("uart", "loopback_internal");
    if (!pack({ZELMU_PORT_STATIC_PATH}))
        return;
    const finished r = run(guest(), guest_args("none", 60));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::map<std::string, guest_case> reported = report(1);
    ASSERT_EQ(reported.count("internal"), 1u) << text_of(console());
    const guest_case &c = reported.at("internal");
    const nlohmann::json j = nlohmann::json::parse(c.output, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.output;
    std::cout << c.output << "\n";
    EXPECT_EQ(c.status, j["safe"] == true ? 0 : j["verdict"] == "within_resolution" ? 3 : 1) << c.output;
    EXPECT_EQ(j["internal"], true);
    EXPECT_EQ(j["back"], 256);
    EXPECT_FALSE(j.contains("first_wrong")) << c.output;
    EXPECT_EQ(j["driver"], "the serial core's UARTs") << c.output;
    const nlohmann::json after = nlohmann::json::parse(c.field("after_probe"), nullptr, false);
    ASSERT_TRUE(after.is_object()) << c.field("after_probe");
    EXPECT_EQ(after["problem"], "nothing_back") << "the loop bit stayed set";
}

} // namespace
