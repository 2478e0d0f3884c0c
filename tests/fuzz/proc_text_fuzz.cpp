// SPDX-License-Identifier: MIT
// The readers of what the kernel and other programs write, on arbitrary
// text: the controlling terminal in /proc/self/stat, whose command name
// may hold anything, ") " and digits too; the flocks in /proc/locks; the
// PID in a UUCP lock file. Each also on a text made the way its writer
// makes it, from arbitrary parts, whose number must be read back.

#include "holders.h"
#include "port_check.h"
#include "uucp_lock.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/sysmacros.h>

namespace {

// As the kernel prints a stat line: tty_nr is new_encode_dev() of the
// terminal's numbers, printed as an int.
void stat_line(FuzzedDataProvider &in)
{
    const std::string command = in.ConsumeRandomLengthString(64);
    if (command.find('\0') != std::string::npos)
        return;
    const unsigned maj = in.ConsumeIntegralInRange(0U, 0xfffU), min = in.ConsumeIntegralInRange(0U, 0xfffffU);
    const unsigned encoded = (min & 0xff) | (maj << 8) | ((min & ~0xffU) << 12);
    const std::string text =
        std::to_string(in.ConsumeIntegralInRange(1, 4194304)) + " (" + command + ") " +
        "RSDZTtXI"[in.ConsumeIntegralInRange(0, 7)] + " " + std::to_string(in.ConsumeIntegral<int>()) + " " +
        std::to_string(in.ConsumeIntegral<int>()) + " " + std::to_string(in.ConsumeIntegral<int>()) + " " +
        std::to_string(static_cast<int>(encoded)) + " -1 4194560 120 0 0 0 1 2 0 0 20 0 1\n";
    if (text.size() < 1024 && terminal_in_stat(text.c_str()) != makedev(maj, min))
        abort();
}

// A /proc/locks line of a flock on the node among others.
void locks_text(FuzzedDataProvider &in)
{
    struct stat node {};
    node.st_dev = makedev(in.ConsumeIntegralInRange(0U, 0xfffU), in.ConsumeIntegralInRange(0U, 0xfffffU));
    node.st_ino = in.ConsumeIntegral<unsigned>();
    const int pid = in.ConsumeIntegralInRange(1, 4194304);
    char line[160];
    std::snprintf(line, sizeof line, "%d: FLOCK  ADVISORY  WRITE %d %02x:%02x:%lu 0 EOF\n",
                  in.ConsumeIntegralInRange(1, 999), pid, major(node.st_dev), minor(node.st_dev),
                  static_cast<unsigned long>(node.st_ino));
    const std::string noise = in.ConsumeRandomLengthString(512);
    const std::string text = noise + (noise.empty() || noise.back() == '\n' ? "" : "\n") + line;
    const std::vector<pid_t> found = flock_pids_in(text, node);
    if (found.empty() || found.back() != pid)
        abort();
}

// A lock file in the HDB format: ten characters and a line feed.
void lock_text(FuzzedDataProvider &in)
{
    const int pid = in.ConsumeIntegralInRange(1, 2147483647);
    char text[32];
    std::snprintf(text, sizeof text, "%10d\n", pid);
    if (pid_in_lock_text(text) != pid)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    // Arbitrary text, each reader's buffer as it reads it: a stat line up
    // to 1023 bytes, a lock file's first 31, /proc/locks whole.
    const std::string raw(reinterpret_cast<const char *>(data), size);
    const std::string stat_text = raw.substr(0, 1023);
    (void)terminal_in_stat(stat_text.c_str());
    (void)pid_in_lock_text(raw.substr(0, 31).c_str());
    struct stat node {};
    node.st_dev = makedev(0, 0x19);
    node.st_ino = 5;
    (void)flock_pids_in(raw, node);

    FuzzedDataProvider in(data, size);
    stat_line(in);
    locks_text(in);
    lock_text(in);
    return 0;
}
