// SPDX-License-Identifier: MIT
#include "holders.h"

#include "folder.h"
#include "terminal.h"
#include "uucp_lock.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/sysmacros.h>
#include <unistd.h>

std::string command_of(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

lock_file uucp_lock_of(const std::string &path)
{
    char file[PATH_MAX + 32];
    lock_file l;
    l.locked = port_locked(path.c_str(), file, static_cast<int>(sizeof file), &l.pid);
    l.file = file;
    return l;
}

namespace {

// Whether a line of /proc/locks, or a "lock:" line of a descriptor's
// fdinfo, is a flock on the node: "1: FLOCK  ADVISORY  WRITE 1234
// 00:19:5 0 EOF", the device's numbers in hex, 1234 the locker's PID; a
// waiter's line has "->" after the number. The locker's PID goes into pid.
bool flock_on(const std::string &line, const struct stat &node, pid_t &pid)
{
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long locker = 0;
    if (!(fields >> number >> kind >> mode >> access >> locker >> where) || kind != "FLOCK" || locker <= 0)
        return false;
    char *end = where.data();
    const unsigned long maj = std::strtoul(end, &end, 16);
    const unsigned long min = *end == ':' ? std::strtoul(end + 1, &end, 16) : ULONG_MAX;
    const unsigned long inode = *end == ':' ? std::strtoul(end + 1, &end, 10) : ULONG_MAX;
    pid = static_cast<pid_t>(locker);
    return *end == '\0' && maj == major(node.st_dev) && min == minor(node.st_dev) && inode == node.st_ino;
}

// Whether the descriptor carries a flock on the node: its fdinfo lists
// the locks taken through its open file.
bool carries_flock(const std::filesystem::path &fdinfo, const struct stat &node)
{
    std::ifstream info(fdinfo);
    pid_t locker = 0;
    for (std::string line; std::getline(info, line);)
        if (line.rfind("lock:", 0) == 0 && flock_on(line.substr(5), node, locker))
            return true;
    return false;
}

bool alive(pid_t pid)
{
    return std::filesystem::exists("/proc/" + std::to_string(pid) + "/fd");
}

} // namespace

std::vector<pid_t> flock_pids_in(const std::string &locks_text, const struct stat &node)
{
    std::vector<pid_t> found;
    std::istringstream locks(locks_text);
    pid_t locker = 0;
    for (std::string line; std::getline(locks, line);)
        if (flock_on(line, node, locker))
            found.push_back(locker);
    return found;
}

namespace {

// Whether a descriptor's target is the port's device: a serial port is
// one wherever its node lies (another node made with mknod, a container's
// own /dev), a pty only in the port's own devpts instance, which the
// device of the instance's filesystem tells apart from another's.
bool same_device(const struct stat &target, const struct stat &node)
{
    return S_ISCHR(target.st_mode) && target.st_rdev == node.st_rdev &&
           (!is_pty_slave(node.st_rdev) || target.st_dev == node.st_dev);
}

struct descriptor_holders {
    std::vector<holder> flocks, opens;
};

// One look through the descriptors of every process: those that carry a
// flock on the node, and where openers is set, the processes other than
// this one that have its device open.
descriptor_holders holding_descriptors(const struct stat &node, bool openers)
{
    descriptor_holders found;
    for (const std::filesystem::path &process : entries("/proc")) {
        const std::string name = process.filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
        bool flocks = false, opens = !openers || pid == getpid();
        for (const std::filesystem::path &fd : entries(process / "fd")) {
            struct stat target {};
            if (stat(fd.c_str(), &target) != 0)
                continue;
            if (!flocks && target.st_dev == node.st_dev && target.st_ino == node.st_ino &&
                carries_flock(process / "fdinfo" / fd.filename(), node)) {
                found.flocks.push_back({"flock", pid, command_of(pid)});
                flocks = true;
            }
            if (!opens && same_device(target, node)) {
                found.opens.push_back({"open", pid, command_of(pid)});
                opens = true;
            }
            if (flocks && opens)
                break;
        }
    }
    return found;
}

// The flocks that descriptors carry, or where none can be seen (another
// user's descriptors are closed to all but root), the lockers that
// /proc/locks names, where they still live.
std::vector<holder> flocks_or_lockers(std::vector<holder> carried, const struct stat &node)
{
    if (!carried.empty())
        return carried;
    std::ifstream locks("/proc/locks");
    const std::string text((std::istreambuf_iterator<char>(locks)), std::istreambuf_iterator<char>());
    for (const pid_t locker : flock_pids_in(text, node))
        if (alive(locker))
            carried.push_back({"flock", locker, command_of(locker)});
    return carried;
}

} // namespace

std::vector<holder> flock_holders(const struct stat &node)
{
    return flocks_or_lockers(holding_descriptors(node, false).flocks, node);
}

std::vector<holder> holders_of(const std::string &path, const struct stat &node)
{
    std::vector<holder> all;
    if (const lock_file l = uucp_lock_of(path); l.locked)
        all.push_back({"lock", l.pid, command_of(l.pid)});
    descriptor_holders found = holding_descriptors(node, true);
    for (const std::vector<holder> &more : {flocks_or_lockers(std::move(found.flocks), node), found.opens})
        all.insert(all.end(), more.begin(), more.end());
    return all;
}

std::string describe(const std::vector<holder> &holders)
{
    std::string text;
    for (const holder &h : holders) {
        if (!text.empty())
            text += ", ";
        text += h.how + " " + std::to_string(h.pid);
        if (!h.command.empty())
            text += " (" + h.command + ")";
    }
    return text;
}
