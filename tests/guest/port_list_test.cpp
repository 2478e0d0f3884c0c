// SPDX-License-Identifier: MIT
// zelmu-port on the kernel's own USB-serial drivers, each bound to a model
// of its chip (zelmu-adapter) on dummy_hcd in one QEMU guest: the list
// names each adapter's node, by-id name, driver, VID:PID and whether the
// driver tells when the chip is empty, and with --open zelmu-port agrees
// with zelmu's own run on the port, the CP2105's second port (no 1200
// baud) among them. The guest has no udev: its script makes the by-id
// links as udev's rules name them.

#include "common.h"
#include "guest.h"
#include "launch.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace {

// Kills every process of a session: the guest script's, with timeout and
// QEMU, which timeout puts in a process group of its own.
void kill_session(pid_t session)
{
    for (const std::filesystem::directory_entry &process : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat_file(process.path() / "stat");
        std::string text;
        std::getline(stat_file, text);
        const std::size_t end = text.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream fields(text.substr(end + 1));
        std::string state;
        pid_t parent = 0, group = 0, its_session = 0;
        if (fields >> state >> parent >> group >> its_session && its_session == session)
            kill(static_cast<pid_t>(std::stol(process.path().filename().string())), SIGKILL);
    }
}

// Runs the guest script until the guest powers off. Its cases mark each
// step on the console as it begins, and the guest is killed only where the
// console has shown nothing new for stall seconds: a busy machine that
// runs the guest slowly makes it take longer, and fails nothing. stalled
// says whether it was killed.
finished run_watched(const std::string &guest, const std::vector<std::string> &args,
                     const std::string &console, std::chrono::seconds stall, bool &stalled)
{
    using clock = std::chrono::steady_clock;
    start_options o;
    o.session_leader = true;
    started g(guest, args, o);
    std::uintmax_t shown = 0;
    clock::time_point last = clock::now();
    stalled = false;
    while (g.running()) {
        g.read_until(std::string(1, '\0'), g.seconds() + 0.5); // QEMU's own messages, meanwhile
        std::error_code e;
        const std::uintmax_t size = std::filesystem::file_size(console, e);
        if (!e && size != shown) {
            shown = size;
            last = clock::now();
        } else if (clock::now() - last > stall) {
            stalled = true;
            kill_session(g.pid());
            break;
        }
    }
    return g.finish();
}

struct model_case {
    const char *name, *model, *tty;
    const char *driver, *vid_pid;
    bool tells_empty;
    const char *cause; // zelmu-port --open's, "" where zelmu opens it
};

constexpr model_case models[] = {
    {"ch340", "ch340", "ttyUSB0", "ch341-uart", "1a86:7523", false, ""},
    {"ft232r", "ft232r", "ttyUSB0", "ftdi_sio", "0403:6001", true, ""},
    {"cp2102", "cp2102", "ttyUSB0", "cp210x", "10c4:ea60", true, ""},
    {"cp2105_second_port", "cp2105", "ttyUSB1", "cp210x", "10c4:ea70", true, "no_1200_baud"},
    {"pl2303", "pl2303", "ttyUSB0", "pl2303", "067b:2303", false, ""},
    {"cdc_acm", "cdc-acm", "ttyACM0", "cdc_acm", "1209:0001", false, ""},
};

class port_list : public guest_test {};

TEST_F(port_list, names_the_adapters_and_agrees_with_zelmu)
{
    start("port-list", "list");
    std::string list;
    for (const model_case &m : models)
        list += std::string(m.name) + "|" + m.model + "|" + m.tty + "\n";
    const std::vector<std::string> files = {ZELMU_ADAPTER_PATH, modules_dir() + "/dummy_hcd.ko",
                                            ZELMU_PORT_STATIC_PATH,
                                            file("port-models", bytes(list.begin(), list.end()))};
    if (access(files[1].c_str(), R_OK) != 0)
        GTEST_SKIP() << "no dummy_hcd.ko in " << modules_dir()
                     << ": tools/deps/install all unpacks the modules";
    if (!pack(files))
        return;
    // The limit of the guest script only ends a guest that the watch left
    // running; the watch is what ends one that hangs.
    bool stalled = false;
    const std::chrono::seconds stall(120);
    const finished r = run_watched(guest(), guest_args("none", 3000), console(), stall, stalled);
    ASSERT_FALSE(stalled) << "the guest showed nothing new for " << stall.count() << " s; its console:\n"
                          << text_of(console());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::map<std::string, guest_case> reported = report(std::size(models));
    for (const model_case &m : models) {
        SCOPED_TRACE(m.name);
        ASSERT_EQ(reported.count(m.name), 1u) << text_of(console());
        const guest_case &c = reported.at(m.name);
        std::cout << m.name << ":\n" << c.output << "\n" << c.field("open") << "\n";
        EXPECT_EQ(c.status, 0);
        const std::string node = std::string("/dev/") + m.tty;
        std::istringstream rows(c.output);
        std::string header, row;
        std::getline(rows, header);
        EXPECT_EQ(header, "PORT\tBY-ID\tBY-PATH\tDRIVER\tUSB\tTELLS EMPTY\tHELD BY\tMAY OPEN");
        bool found = false, console_found = false;
        while (std::getline(rows, row)) {
            std::vector<std::string> cells;
            std::istringstream split(row);
            for (std::string cell; std::getline(split, cell, '\t');)
                cells.push_back(cell);
            ASSERT_EQ(cells.size(), 8u) << row;
            if (cells[0] == "/dev/ttyS0") {
                // The guest's console, a PC's first UART, on the PNP
                // driver.
                console_found = true;
                EXPECT_EQ(cells[3], "serial") << row;
                EXPECT_EQ(cells[5], "yes") << row;
            }
            if (cells[0] != node)
                continue;
            found = true;
            EXPECT_EQ(cells[1].rfind("/dev/serial/by-id/usb-", 0), 0u) << row;
            EXPECT_EQ(cells[3], m.driver);
            EXPECT_EQ(cells[4].rfind(m.vid_pid, 0), 0u) << row;
            EXPECT_EQ(cells[5], m.tells_empty ? "yes" : "no");
            EXPECT_EQ(cells[7], "yes");
        }
        EXPECT_TRUE(found) << node << " not listed:\n" << c.output;
        EXPECT_TRUE(console_found) << "/dev/ttyS0 not listed:\n" << c.output;

        const nlohmann::json open = nlohmann::json::parse(c.field("open"), nullptr, false);
        ASSERT_TRUE(open.is_object()) << c.field("open");
        EXPECT_EQ(open["cause"], *m.cause ? nlohmann::json(m.cause) : nlohmann::json(nullptr));
        EXPECT_EQ(c.field("open_status"), *m.cause ? "1" : "0");
        EXPECT_EQ(c.field("zelmu_status"), c.field("open_status")) << "zelmu and zelmu-port disagree";
    }
}

} // namespace
