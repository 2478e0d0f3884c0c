// SPDX-License-Identifier: MIT
#include "holders.h"

#include "folder.h"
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

std::vector<holder> flock_holders(const struct stat &node)
{
    std::vector<holder> found;
    for (const std::filesystem::path &process : entries("/proc")) {
        const std::string name = process.filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
        for (const std::filesystem::path &fd : entries(process / "fd")) {
            struct stat target {};
            if (stat(fd.c_str(), &target) == 0 && target.st_dev == node.st_dev &&
                target.st_ino == node.st_ino && carries_flock(process / "fdinfo" / fd.filename(), node)) {
                found.push_back({"flock", pid, command_of(pid)});
                break;
            }
        }
    }
    if (!found.empty())
        return found;
    // Another user's descriptors are closed to all but root: then the
    // lockers that /proc/locks names, where they still live.
    std::ifstream locks("/proc/locks");
    const std::string text((std::istreambuf_iterator<char>(locks)), std::istreambuf_iterator<char>());
    for (const pid_t locker : flock_pids_in(text, node))
        if (alive(locker))
            found.push_back({"flock", locker, command_of(locker)});
    return found;
}

std::vector<holder> openers(dev_t rdev)
{
    std::vector<holder> found;
    for (const std::filesystem::path &process : entries("/proc")) {
        const std::string name = process.filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
        if (pid == getpid())
            continue;
        for (const std::filesystem::path &fd : entries(process / "fd")) {
            struct stat target {};
            if (stat(fd.c_str(), &target) == 0 && S_ISCHR(target.st_mode) && target.st_rdev == rdev) {
                found.push_back({"open", pid, command_of(pid)});
                break;
            }
        }
    }
    return found;
}

std::vector<holder> holders_of(const std::string &path, const struct stat &node)
{
    std::vector<holder> all;
    if (const lock_file l = uucp_lock_of(path); l.locked)
        all.push_back({"lock", l.pid, command_of(l.pid)});
    for (const std::vector<holder> &more : {flock_holders(node), openers(node.st_rdev)})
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
