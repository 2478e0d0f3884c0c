// SPDX-License-Identifier: MIT
// Helpers shared by the end-to-end tests: running zelmu against a pty
// peer, the texts zelmu prints, frames, line settings, scratch files.
#pragma once

#include "pty_peer.h"
#include "run.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using bytes = std::vector<unsigned char>;

inline constexpr const char *zelmu_path = ZELMU_PATH;

inline std::string banner()
{
    return "\nControl program for the serial AT89Cx051-programmer\n" ZELMU_VERSION_LINE "\n"
           "  zelmu <device> [-e|--erase] [-w|--write] [-v|--verify] [-t|--test] [<file>]\n";
}

// The banner, the device line and the actions line, without its line feed.
inline std::string head(const std::string &device, const std::string &actions)
{
    return banner() + "\n Device : " + device + "\n Actions:" + actions;
}

inline std::string file_lines(const std::string &name, int size)
{
    return "\n File   : " + name + "\n  got " + std::to_string(size) + " bytes\n";
}

// The two messages of a port that fails, with their line feeds.
inline constexpr const char *open_error = "\n Error on opening serial device!\n";
inline constexpr const char *write_error = "\n Error on writing to serial device!\n";

inline std::string sent(int n)
{
    return "    -> " + std::to_string(n) + " Bytes sent\n";
}

using wire::op_erase, wire::op_test, wire::op_verify, wire::op_write;

inline bytes frame(unsigned char op, const bytes &payload = {})
{
    // Made at its full size: GCC 12 warns of a bogus overflow in a
    // vector that grows from the header by an insert.
    bytes f(wire::header_size + payload.size());
    f[0] = wire::sync[0];
    f[1] = wire::sync[1];
    f[2] = op;
    std::copy(payload.begin(), payload.end(), f.begin() + wire::header_size);
    return f;
}

// What a whole `-e -w -v` run puts on the wire: the three frames in order.
inline bytes erase_write_verify(const bytes &image)
{
    bytes wire = frame(op_erase);
    for (const bytes &f : {frame(op_write, image), frame(op_verify, image)})
        wire.insert(wire.end(), f.begin(), f.end());
    return wire;
}

inline bytes test_pattern()
{
    bytes p;
    for (int v = 1; v <= 0xFF; ++v)
        p.push_back(static_cast<unsigned char>(v));
    return p;
}

// An image of n bytes that runs through every byte value, so that NUL, LF,
// CR, XON, XOFF and the sync bytes are all in it.
inline bytes sample_image(std::size_t n)
{
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

// A scratch folder, removed with everything in it at the end of the test.
class scratch {
  public:
    scratch()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zelmu-test-XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
    }
    ~scratch() { std::filesystem::remove_all(dir_); }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string file(const std::string &name, const bytes &content) const
    {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return path(name);
    }

  private:
    std::string dir_;
};

// The full path of program on PATH, or "" where it is not installed.
inline std::string on_path(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        dir += "/";
        dir += program;
        if (access(dir.c_str(), X_OK) == 0)
            return dir;
    }
    return "";
}

inline bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// Settings unlike the working ones in every field cfmakeraw leaves alone
// (stop bits, flow control, modem control) and in many it changes (speed,
// canonical mode, echo, output processing, XON/XOFF output control).
inline termios unusual_settings(termios t)
{
    cfsetospeed(&t, B9600);
    cfsetispeed(&t, B9600);
    t.c_cflag |= CSTOPB | CRTSCTS | CLOCAL | HUPCL | CREAD;
    t.c_iflag |= IXON | IXOFF | ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 5;
    return t;
}

// What the port must hold while zelmu works: raw, 1200 baud both ways.
inline termios working_settings(termios t)
{
    cfmakeraw(&t);
    cfsetospeed(&t, B1200);
    cfsetispeed(&t, B1200);
    return t;
}

inline void expect_settings(const termios &actual, const termios &expected, const std::string &when)
{
    SCOPED_TRACE(when);
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_oflag, expected.c_oflag);
    EXPECT_EQ(actual.c_cflag, expected.c_cflag);
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(actual.c_cc[VMIN], expected.c_cc[VMIN]);
    EXPECT_EQ(actual.c_cc[VTIME], expected.c_cc[VTIME]);
    EXPECT_EQ(cfgetispeed(&actual), cfgetispeed(&expected));
    EXPECT_EQ(cfgetospeed(&actual), cfgetospeed(&expected));
}

struct peer_run {
    finished result;
    std::vector<session> sessions;
};

// Runs zelmu with the peer's port as the first argument.
inline peer_run run_on(pty_peer &peer, const std::vector<std::string> &options,
                       std::atomic<pid_t> *pid = nullptr)
{
    std::vector<std::string> args = {peer.path()};
    args.insert(args.end(), options.begin(), options.end());
    peer.start();
    finished r = run(zelmu_path, args, pid);
    return {r, peer.stop()};
}

// The settle's length: zelmu keeps the line quiet for a second between
// frames, the time the programmer takes to finish one command before it
// looks for the next. The checks of every test take it from here.
constexpr double settle_seconds = 1.0;
// The gap on a pty is measured where the bytes arrive, and a peer on a busy
// machine may read the last byte before the settle late by a scheduling
// slice or more: 0.1 s are allowed for it. The whole run's length, taken
// around the process, needs no such allowance, and the tests bound it by a
// second for each settle as well.
constexpr double settle_gap = settle_seconds - 0.1;
// And at most this long: a settle that the loaded machine stretches a
// little, not one that waits a second time.
constexpr double settle_max = settle_seconds + 0.5;

// Whether the process waits in select(), which zelmu calls only in its
// timed waits: the settle's second, and the wait for the bound on a USB
// chip's tail, which a pty's run (no adapter) never makes. /proc names the
// call that a sleeping or stopped process is in.
inline bool in_select(pid_t pid)
{
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    call >> number;
#ifdef SYS_select
    if (number == SYS_select)
        return true;
#endif
    return number == SYS_pselect6;
}

// Does what a test must do in a settle while zelmu is held there: zelmu is
// stopped, then() runs if it is in the settle's wait, and zelmu goes on.
// Called from the peer's probe of a settle, which comes 0.3 s into it; on
// a machine so loaded that the probe came after the settle, then() does
// not run and the result is false, for the test to try again or fail, never
// to judge a moment that did not come. Signals sent meanwhile wait until
// zelmu goes on. The stop lengthens the settle by the moment it lasts.
template <class F> bool held_in_the_settle(pid_t pid, F &&then)
{
    if (pid <= 0 || kill(pid, SIGSTOP) != 0)
        return false;
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT);
    const bool held = in_select(pid);
    if (held)
        then();
    kill(pid, SIGCONT);
    return held;
}

// The README's commands that put back what a run ended by Ctrl-C left (raw,
// 1200 baud), taken from the README as a user copies them: the save before
// the run and the restore after it, with its example port replaced; both
// empty where the README has no such pair.
struct restore_commands {
    std::string save, restore;
};

inline restore_commands readme_restore(const std::string &readme, const std::string &port)
{
    std::ifstream in(readme);
    std::vector<std::string> block;
    bool after = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("settings and the speed before the run, and put both back after it:") !=
            std::string::npos)
            after = true;
        else if (after && line.rfind("    ", 0) == 0)
            block.push_back(line.substr(4));
        else if (after && !block.empty())
            break;
    }
    for (std::string &line : block)
        for (std::size_t at; (at = line.find("/dev/ttyUSB0")) != std::string::npos;)
            line.replace(at, std::string("/dev/ttyUSB0").size(), port);
    return block.size() == 2 ? restore_commands{block[0], block[1]} : restore_commands{};
}
