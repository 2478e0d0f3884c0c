// SPDX-License-Identifier: MIT
#include "holders.h"

#include "folder.h"
#include "uucp_lock.h"

#include <algorithm>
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

// A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF",
// the device's numbers in hex; a waiter's line has "->" after the number.
std::vector<pid_t> flock_pids_in(const std::string &locks_text, const struct stat &node)
{
    std::vector<pid_t> found;
    std::istringstream locks(locks_text);
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (!(fields >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK" || pid <= 0)
            continue;
        char *end = where.data();
        const unsigned long maj = std::strtoul(end, &end, 16);
        const unsigned long min = *end == ':' ? std::strtoul(end + 1, &end, 16) : ULONG_MAX;
        const unsigned long inode = *end == ':' ? std::strtoul(end + 1, &end, 10) : ULONG_MAX;
        if (*end != '\0')
            continue;
        if (maj == major(node.st_dev) && min == minor(node.st_dev) && inode == node.st_ino)
            found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

std::vector<holder> flock_holders(const struct stat &node)
{
    std::ifstream locks("/proc/locks");
    const std::string text((std::istreambuf_iterator<char>(locks)), std::istreambuf_iterator<char>());
    const std::vector<pid_t> pids = flock_pids_in(text, node);
    std::vector<holder> found;
    std::transform(pids.begin(), pids.end(), std::back_inserter(found), [](pid_t pid) {
        return holder{"flock", pid, command_of(pid)};
    });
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
