// SPDX-License-Identifier: MIT
// zelmu on a USB-serial adapter: the kernel's ftdi_sio driver in a QEMU
// guest, on QEMU's usb-serial adapter behind an xHCI controller, its line
// relayed to the programmer emulator on a host pty: the guests of the kind
// usb-serial (see kinds/usb-serial/ and guest). Each case boots a guest of
// its own.
//
// The adapter takes its line settings and modem lines as USB control
// requests, which QEMU's trace shows: the baud rate, the data format, and
// the modem-control request that sets DTR and RTS. The bytes travel as
// bulk transfers on the adapter's OUT endpoint, which the xHCI trace shows
// with their lengths; from those the test knows how many bytes had gone
// out at each request. The relay keeps a copy of every byte that reached
// the host.
//
// Two cases pull the adapter out from the host through QEMU's monitor, as
// a user pulls a cable: once while zelmu waits in the settle after the
// erase, once between the settle's close and its reopen.

#include "common.h"
#include "guest.h"

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace {

// The adapter's side of the run, from QEMU's trace. Each entry records how
// many bytes had gone out before it.
struct adapter_log {
    struct chunk {
        double t;
        std::size_t offset;
        params p;
    };
    struct mark {
        std::size_t offset;
        bool on;
    };
    std::vector<chunk> out;                               // bulk OUT transfers
    std::vector<mark> dtr;                                // modem-control requests that set DTR
    std::vector<std::pair<std::size_t, params>> settings; // after each setting request
    std::vector<std::size_t> detached;                    // the adapter unplugged
    std::size_t sent = 0;
};

// The adapter's requests (vendor, host to device, bRequest in the low byte)
// and the modem-control bits: a mask in the high byte says which lines the
// low byte sets.
constexpr int request_modem_control = 0x4001;
constexpr int modem_set_dtr = 0x100, modem_dtr = 0x01;
// The adapter's bulk OUT endpoint 2, as the xHCI numbers endpoints (two
// per endpoint number, OUT first).
constexpr int epid_bulk_out = 4;

adapter_log read_trace(const std::string &path)
{
    static const std::regex baud(R"(usb_serial_set_baud dev \S+ baud rate (\d+))");
    static const std::regex data(
        R"(usb_serial_set_data dev \S+ parity (.), data bits (\d+), stop bits (\d+))");
    static const std::regex control(
        R"(usb_serial_handle_control dev \S+ got control 0x([0-9a-f]+), value 0x([0-9a-f]+))");
    static const std::regex start(R"(usb_xhci_xfer_start (0x[0-9a-f]+): slotid \d+, epid (\d+), .*)");
    static const std::regex success(R"(usb_xhci_xfer_success (0x[0-9a-f]+): len (\d+))");
    adapter_log log;
    params now{0, '?', 0, 0};
    std::map<std::string, int> epid; // of each transfer in flight
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // PID@SECONDS.MICROS:event text
        const std::size_t at = line.find('@'), colon = line.find(':');
        if (at == std::string::npos || colon == std::string::npos || colon < at)
            continue;
        const double t = std::stod(line.substr(at + 1, colon - at - 1));
        const std::string text = line.substr(colon + 1);
        std::smatch m;
        if (std::regex_match(text, m, baud)) {
            now.baud = std::stol(m[1]);
            log.settings.emplace_back(log.sent, now);
        } else if (std::regex_match(text, m, data)) {
            now.parity = m[1].str()[0];
            now.data = std::stoi(m[2]);
            now.stop = std::stoi(m[3]);
            log.settings.emplace_back(log.sent, now);
        } else if (std::regex_match(text, m, control)) {
            const int value = std::stoi(m[2], nullptr, 16);
            if (std::stoi(m[1], nullptr, 16) == request_modem_control && (value & modem_set_dtr))
                log.dtr.push_back({log.sent, (value & modem_dtr) != 0});
        } else if (std::regex_match(text, m, start)) {
            epid[m[1]] = std::stoi(m[2]);
        } else if (std::regex_match(text, m, success)) {
            const std::size_t n = std::stoul(m[2]);
            if (epid[m[1]] == epid_bulk_out && n > 0) {
                log.out.push_back({t, log.sent, now});
                log.sent += n;
            }
        } else if (text.rfind("usb_port_detach", 0) == 0) {
            log.detached.push_back(log.sent);
        }
    }
    return log;
}

// What the modem-control requests did to DTR, in order, when offset bytes
// had gone out.
std::vector<bool> dtr_at(const adapter_log &log, std::size_t offset)
{
    std::vector<bool> lines;
    for (const adapter_log::mark &d : log.dtr)
        if (d.offset == offset)
            lines.push_back(d.on);
    return lines;
}

// Sends one command to QEMU's human monitor and returns what it answered.
std::string monitor(const std::string &socket_path, const std::string &command)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        const std::string line = command + "\n";
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            // The answer ends with the next prompt, the second one.
            const timeval limit{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char chunk[4096];
            for (ssize_t n;
                 answer.find("(qemu)") == answer.rfind("(qemu)") && (n = read(fd, chunk, sizeof chunk)) > 0;)
                answer.append(chunk, static_cast<std::size_t>(n));
        }
    } else {
        answer = "cannot connect to " + socket_path;
    }
    close(fd);
    return answer;
}

// Polls until ready() holds, for at most limit seconds.
template <typename F> bool wait_until(F ready, double limit)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string head_and_file(const std::string &port)
{
    return head(port, " erase write verify") + file_lines("/work/echo.bin", 2048) + "\n   erasing...\n";
}

// One guest, one case group of the usb-serial kind (see kinds/usb-serial/).
class usb : public guest_test {
  protected:
    // Boots the guest for the case group; during() runs on the host
    // meanwhile. Where the guest cannot be made the test is skipped, or
    // fails: the caller then returns.
    void boot(
        const std::string &name, const std::function<void()> &during = [] {}, std::size_t reports = 1)
    {
        start("usb-serial", name);
        if (!pack({ECHO_SHIPPED_IMAGE, ZELMU_USB_HOLD_PATH})) {
            if (!IsSkipped())
                FAIL() << "the guest could not be made";
            return;
        }
        wire_ = path("wire.bin");
        flash_ = path("chip.bin");
        monitor_ = dir_.path("monitor");
        running_ = true;
        std::thread guest_thread([&] {
            std::vector<std::string> args = {"--no-line-check", "--flash", flash_, "--", guest()};
            const std::vector<std::string> rest =
                guest_args("relay:{port}", 60, {"-w", wire_, "-M", monitor_});
            args.insert(args.end(), rest.begin(), rest.end());
            emu_ = run(ZELMU_EMU_PATH, args);
            running_ = false;
        });
        during();
        guest_thread.join();
        cases_ = report(reports);
        EXPECT_EQ(cases_.count(name), 1u) << "the emulator:\n" << emu_.out << emu_.err;
        if (cases_.count(name))
            result_ = cases_.at(name);
    }

    bool ended() const { return IsSkipped() || HasFatalFailure(); }

    // Waits while the guest runs until ready() holds; whether it did.
    template <typename F> bool await(F ready)
    {
        wait_until([&] { return !running_ || ready(); }, 60);
        return ready();
    }

    // Pulls the adapter out.
    void unplug()
    {
        const std::string answer = monitor(monitor_, "device_del adapter");
        EXPECT_NE(answer.find("(qemu)"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("rror"), std::string::npos) << answer;
    }

    // The adapter pulled out while zelmu waits in the settle after the erase
    // (see the tests below), for the case group GROUP whose guest reports
    // REPORTS cases.
    void unplug_in_the_settle(const std::string &group, std::size_t reports)
    {
        bool unplugged = false;
        auto reopened = [&] { return dtr_at(read_trace(trace()), 3) == std::vector<bool>{false, true}; };
        boot(
            group,
            [&] {
                if (await(reopened)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    unplug();
                    unplugged = true;
                }
            },
            reports);
        if (ended())
            return;
        ASSERT_TRUE(unplugged) << "no reopen after the erase frame";

        EXPECT_EQ(result_.status, 1);
        EXPECT_EQ(result_.output,
                  head_and_file("/dev/ttyUSB0") + std::string("   writing...\n") + write_error);
        // Within seconds: a hung-up port is no line that has stopped moving,
        // which zelmu would give up on only after 10 s.
        EXPECT_GE(result_.seconds, 0);
        EXPECT_LT(result_.seconds, 8.0);
        EXPECT_EQ(result_.after, "none") << "the port outlived the unplug";

        EXPECT_EQ(read_file(wire_), frame(op_erase));
        EXPECT_NE(emu_.out.find("zelmu-emu: verdict OK: 1 frame,"), std::string::npos) << emu_.out;
        const adapter_log log = read_trace(trace());
        EXPECT_EQ(log.detached, (std::vector<std::size_t>{3})) << "unplugged after the erase frame alone";
        EXPECT_EQ(dtr_at(log, 3), (std::vector<bool>{false, true})) << "unplugged after the reopen";
    }

    std::string wire_, flash_, monitor_;
    scratch dir_; // the monitor's socket: a build tree's path may be too long for one
    finished emu_;
    std::atomic<bool> running_ = false;
    std::map<std::string, guest_case> cases_; // the guest's whole report
    guest_case result_;                       // its case of the group's name
};

// A whole run: erase, write and verify of the example image, on the tty
// the driver makes and through a by-id name as udev would make it.
class usb_run : public usb, public testing::WithParamInterface<const char *> {};

TEST_P(usb_run, erase_write_verify)
{
    boot(GetParam());
    if (ended())
        return;
    const std::string port = result_.field("device");
    if (std::string(GetParam()) == "by-id")
        EXPECT_EQ(port.rfind("/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_", 0), 0u) << port;
    else
        EXPECT_EQ(port, "/dev/ttyUSB0");

    // The guest's side: zelmu's output and status, and stty -g unchanged.
    EXPECT_EQ(result_.status, 0);
    EXPECT_EQ(result_.output,
              head_and_file(port) + "   writing...\n" + sent(2048) + "   verifying...\n" + sent(2048) + "\n");
    EXPECT_FALSE(result_.before.empty());
    EXPECT_EQ(result_.after, result_.before) << "stty -g changed";

    // The host's side: exactly the three frames, and the emulated chip
    // took them.
    const bytes image = read_file(ECHO_SHIPPED_IMAGE);
    EXPECT_EQ(read_file(wire_), erase_write_verify(image));
    EXPECT_EQ(emu_.status, 0) << emu_.out;
    EXPECT_NE(emu_.out.find("zelmu-emu: verdict OK: 3 frames, all well formed, every verify matched"),
              std::string::npos)
        << emu_.out;
    EXPECT_EQ(read_file(flash_), image);

    // The adapter's side: every byte went out at 1200 baud 8N, with the
    // port's two stop bits kept, and the earlier settings came back after
    // the last one.
    const adapter_log log = read_trace(trace());
    ASSERT_EQ(log.sent, erase_write_verify(image).size()) << "bytes in the bulk transfers";
    std::vector<params> at(log.out.size());
    std::transform(log.out.begin(), log.out.end(), at.begin(),
                   [](const adapter_log::chunk &c) { return c.p; });
    EXPECT_EQ(at, std::vector<params>(at.size(), working)) << "the settings of each bulk transfer";
    ASSERT_FALSE(log.settings.empty());
    EXPECT_EQ(log.settings.back().second, earlier) << "at the end";
    EXPECT_TRUE(std::any_of(log.settings.begin(), log.settings.end(), [&](const auto &p) {
        return p.first == log.sent && p.second == earlier;
    })) << "the earlier settings were not set after the last byte";

    // The settles: after the erase frame and after the write frame, DTR
    // drops (the close, with HUPCL) and rises again (the reopen) before the
    // next byte, and the line stays quiet for the settle's second.
    const std::size_t write_at = 3, verify_at = write_at + 3 + image.size();
    for (std::size_t next : {write_at, verify_at}) {
        SCOPED_TRACE("before byte " + std::to_string(next));
        EXPECT_EQ(dtr_at(log, next), (std::vector<bool>{false, true})) << "DTR at the settle";
        const auto after = std::find_if(log.out.begin(), log.out.end(),
                                        [&](const adapter_log::chunk &c) { return c.offset == next; });
        ASSERT_NE(after, log.out.begin());
        ASSERT_NE(after, log.out.end());
        // QEMU's adapter takes each transfer at once: the gap is the
        // settle, with the close and the reopen.
        EXPECT_GE(after->t - std::prev(after)->t, settle_gap);
        EXPECT_LE(after->t - std::prev(after)->t, 1.5);
    }
}

INSTANTIATE_TEST_SUITE_P(usb, usb_run, testing::Values("ttyUSB0", "by-id"),
                         [](const testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param) == "by-id" ? std::string("by_id") : p.param;
                         });

// The adapter pulled out while zelmu waits in the settle after the erase:
// the reopened port is hung up, and the next frame's write fails at once.
// The host waits for the reopen to raise DTR and then some, since the
// close and the reopen follow the erase frame within milliseconds and an
// unplug as quick as the host's lands in them.
TEST_F(usb, unplugged_in_the_settle)
{
    unplug_in_the_settle("unplug-settle", 1);
}

// The same with zelmu a session leader without a controlling terminal
// (setsid), its output in a file: the port must not become its
// controlling terminal, whose hang-up would kill it with SIGHUP, silently
// and with its output still in its buffer.
TEST_F(usb, unplugged_in_the_settle_as_a_session_leader)
{
    unplug_in_the_settle("unplug-settle-setsid", 2);
    if (ended())
        return;
    // setsid made a session leader of what it ran: pid, process group and
    // session are one number.
    ASSERT_EQ(cases_.count("session"), 1u);
    std::istringstream ids(cases_.at("session").field("ids"));
    long pid = 0, group = -1, session = -2;
    ASSERT_TRUE(ids >> pid >> group >> session) << cases_.at("session").field("ids");
    EXPECT_EQ(group, pid);
    EXPECT_EQ(session, pid);
}

// The adapter pulled out between the settle's close and its reopen, with
// zelmu held there (usb-hold): the reopen finds no port.
TEST_F(usb, unplugged_before_the_reopen)
{
    bool unplugged = false;
    boot("unplug-reopen", [&] {
        if (await([&] { return text_of(console()).find("@@held\n") != std::string::npos; })) {
            unplug();
            unplugged = true;
        }
    });
    if (ended())
        return;
    ASSERT_TRUE(unplugged) << "zelmu was never held after the settle's close";

    EXPECT_EQ(result_.status, 1);
    EXPECT_EQ(result_.output, head_and_file("/dev/ttyUSB0") + open_error);
    EXPECT_GE(result_.seconds, 0);
    EXPECT_LT(result_.seconds, 8.0);

    EXPECT_EQ(read_file(wire_), frame(op_erase));
    EXPECT_NE(emu_.out.find("zelmu-emu: verdict OK: 1 frame,"), std::string::npos) << emu_.out;
    // The unplug came after the settle's close had dropped DTR, and no
    // reopen reached the adapter before it.
    const adapter_log log = read_trace(trace());
    ASSERT_FALSE(log.dtr.empty());
    EXPECT_FALSE(log.dtr.back().on);
    EXPECT_EQ(log.dtr.back().offset, 3u);
    EXPECT_EQ(log.detached, (std::vector<std::size_t>{3}));
}

} // namespace
