// SPDX-License-Identifier: MIT
// zelmu-emu: a serial AT89Cx051 programmer played on a pseudo-terminal.
//
// The emulator holds the master side of a pty and offers the slave as the
// programmer's port. Everything a sender writes between an open and a close
// of the port is one session (see lib/ptypeer); the frames in it are decoded
// and carried out on the emulated chip when the session ends, which for
// zelmu is the settle after an erase or a write, or the end of the run.
//
// This file is the command line and the wiring. The chip is chip.h, what
// the programmer makes of each frame and how it reports it programmer.h,
// the line check line.h, the JSON log log.h, the command of run mode
// command.h.

#include "chip.h"
#include "command.h"
#include "log.h"
#include "programmer.h"
#include "pty_peer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <getopt.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int exit_usage = 2;

const char usage[] =
    "usage: zelmu-emu [-c|--chip 1051|2051|4051] [-f|--flash FILE] [-l|--log FILE] [--no-line-check]\n"
    "                 [-- COMMAND...]\n"
    "Plays a serial AT89Cx051 programmer on a pseudo-terminal and prints its port.\n"
    "  -c, --chip NAME   the chip in the socket: AT89C1051, AT89C2051 (default), AT89C4051\n"
    "  -f, --flash FILE  the chip's flash, kept from run to run (a missing file is an erased chip)\n"
    "  -l, --log FILE    also write every event as a JSON line to FILE\n"
    "      --no-line-check  do not judge the sender's line settings (for a sender that holds\n"
    "                    the port open for its whole life, such as a virtual machine)\n"
    "  -h, --help        print this and exit\n"
    "      --version     print the version and exit\n"
    "  -- COMMAND        run COMMAND, with {port} replaced by the port, and exit when it ends:\n"
    "                    with its status if it failed, else 0 if it sent frames, every one well\n"
    "                    formed and carried out, every verify matched and the image raw and no\n"
    "                    larger than the chip, 1 if not. Without a command, serve until\n"
    "                    SIGINT (Ctrl-C), SIGTERM or SIGHUP.\n";

struct options {
    const chip_model *model = find_model("2051");
    std::string flash_path, log_path;
    bool check_line = true;
    std::vector<std::string> command; // none: serve until stopped
};

int usage_error(const std::string &problem)
{
    std::fprintf(stderr, "zelmu-emu: %s\n%s", problem.c_str(), usage);
    return exit_usage;
}

// Reads the command line into o. Returns the status to exit with at once,
// after --help, --version or a mistake, or -1 to go on.
int parse(int argc, char *argv[], options &o)
{
    enum { no_line_check = 256, version };
    static const option long_options[] = {
        {"chip", required_argument, nullptr, 'c'},
        {"flash", required_argument, nullptr, 'f'},
        {"log", required_argument, nullptr, 'l'},
        {"no-line-check", no_argument, nullptr, no_line_check},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, version},
        {nullptr, 0, nullptr, 0},
    };
    // "+": the options end at the first other argument, so that getopt_long
    // does not take the command's options for the emulator's. scanned is
    // where the last option ended: getopt_long steps over a "--" that ends
    // the options, and stops in front of any other argument.
    int scanned = optind;
    for (int c; (c = getopt_long(argc, argv, "+c:f:l:h", long_options, nullptr)) != -1; scanned = optind) {
        switch (c) {
        case 'c':
            if (!(o.model = find_model(optarg)))
                return usage_error(std::string("unknown chip '") + optarg + "'");
            break;
        case 'f':
            o.flash_path = optarg;
            break;
        case 'l':
            o.log_path = optarg;
            break;
        case no_line_check:
            o.check_line = false;
            break;
        case 'h':
            std::fputs(usage, stdout);
            return 0;
        case version:
            std::puts("zelmu-emu" ZELMU_VERSION_LINE);
            return 0;
        default: // getopt_long has named the option on standard error
            std::fputs(usage, stderr);
            return exit_usage;
        }
    }
    const bool dashes = optind > scanned;
    if (!dashes && optind < argc) {
        // Most often a command whose -- was forgotten, which getopt_long
        // would have taken its options from.
        const bool dashes_later =
            std::find(argv + optind, argv + argc, std::string_view("--")) != argv + argc;
        return usage_error(std::string("unknown argument '") + argv[optind] + "'" +
                           (dashes_later ? "; only options come before --"
                                         : "; to run it as the command, put -- before it"));
    }
    o.command.assign(argv + optind, argv + argc);
    if (dashes && o.command.empty())
        return usage_error("no command after --");
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    options o;
    if (const int status = parse(argc, argv, o); status >= 0)
        return status;

    // The signals that stop a server wait for sigwait, on every thread.
    sigset_t stop_signals, original_mask;
    sigemptyset(&stop_signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop_signals, s);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &original_mask);

    try {
        chip device(*o.model, o.flash_path);
        event_log log(o.log_path);
        programmer emulated(device, log, o.check_line);
        pty_peer peer;
        // The peer times its sessions from its making. The stop, timed from
        // just after it, is a little early on that clock, so that a frame
        // still coming in is never taken for one that had ended.
        const auto peer_made = std::chrono::steady_clock::now();
        peer.on_closed = [&](const session &s) { emulated.session_ended(s); };
        emulated.started(peer.path());
        peer.start();

        int status = 0;
        if (o.command.empty()) {
            int signal = 0;
            sigwait(&stop_signals, &signal);
        } else {
            status = run_command(o.command, peer.path(), original_mask);
        }
        const double stopped_at =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - peer_made).count();
        std::vector<session> sessions = peer.stop();
        if (!sessions.empty() && sessions.back().closed < 0)
            emulated.session_ended(sessions.back(), stopped_at); // stopped with the port open
        const bool ok = emulated.finished(!o.command.empty(), names_port(o.command));
        return status != 0 ? status : ok ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zelmu-emu: %s\n", e.what());
        return exit_usage;
    }
}
