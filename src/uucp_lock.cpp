// SPDX-License-Identifier: MIT
#include "uucp_lock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char lock_dir[] = "/run/lock";
char lock_file[sizeof lock_dir + PATH_MAX + 8];
volatile sig_atomic_t lock_held;

// The PID in a lock file, if that process lives; 0 for none or a stale one.
pid_t lock_owner()
{
    const int fd = open(lock_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    const long number = strtol(text, nullptr, 10);
    if (number <= 0 || number > INT_MAX)
        return 0;
    const auto pid = static_cast<pid_t>(number);
    if (pid == getpid())
        return lock_held ? pid : 0; // a file of ours, or of a dead process that had our PID
    return kill(pid, 0) == 0 || errno == EPERM ? pid : 0;
}

} // namespace

void unlock()
{
    if (lock_held)
        unlink(lock_file);
    lock_held = false;
}

bool lock_port(const char *path)
{
    if (lock_held)
        return true;
    char name[PATH_MAX];
    if (realpath(path, name) == nullptr)
        return true; // the open fails on its own
    const char *below_dev = strncmp(name, "/dev/", 5) == 0 ? name + 5 : name + 1;
    snprintf(lock_file, sizeof lock_file, "%s/LCK..%s", lock_dir, below_dev);
    std::replace(lock_file + strlen(lock_dir) + 1, lock_file + strlen(lock_file), '/', '_');

    // The file is made under a name nobody can foresee, created new
    // (mkostemp opens with O_EXCL): a file or a symlink that another user
    // planted under a known name in the shared folder could otherwise take
    // the lock's place. Readable by all, as lock files are.
    char own[sizeof lock_dir + 32];
    snprintf(own, sizeof own, "%s/LTMP.%d.XXXXXX", lock_dir, static_cast<int>(getpid()));
    const int fd = mkostemp(own, O_CLOEXEC);
    if (fd < 0)
        return lock_owner() == 0;
    fchmod(fd, 0644);
    dprintf(fd, "%10d\n", static_cast<int>(getpid()));
    close(fd);
    // Two tries: the second after a stale file was removed.
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !lock_held; ++attempt) {
        if (link(own, lock_file) == 0) {
            lock_held = ok = true;
        } else if (errno != EEXIST) { // a lock directory without links: honour only
            ok = lock_owner() == 0;
            break;
        } else if (lock_owner() != 0) {
            break;
        } else {
            unlink(lock_file); // stale: its owner is gone
        }
    }
    unlink(own);
    static bool registered = false;
    if (lock_held && !registered)
        registered = atexit(unlock) == 0; // every exit, fatal ones too, gives the lock back
    return ok;
}

pid_t lock_holder(const char *path, char *file, int size)
{
    char node[PATH_MAX];
    if (size <= 0)
        return 0;
    file[0] = '\0';
    if (!realpath(path, node))
        return 0;
    const char *below_dev = strncmp(node, "/dev/", 5) == 0 ? node + 5 : node + 1;
    const int n_file = snprintf(file, static_cast<std::size_t>(size), "%s/LCK..%s", lock_dir, below_dev);
    if (n_file < 0 || n_file >= size)
        return 0;
    std::replace(file + strlen(lock_dir) + 1, file + n_file, '/', '_');
    const int fd = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    const long number = strtol(text, nullptr, 10);
    if (number <= 0 || number > INT_MAX)
        return 0;
    // A file naming this process is one of a dead process that had its PID:
    // this process holds no lock.
    const auto pid = static_cast<pid_t>(number);
    if (pid == getpid() && !lock_held)
        return 0;
    const bool alive = kill(pid, 0) == 0 || errno == EPERM;
    return alive ? pid : 0;
}
