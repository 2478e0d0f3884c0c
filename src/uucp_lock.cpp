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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char lock_dir[] = "/run/lock";

// What the lock file's name stands for at a look.
enum class found { nothing, a_holder, a_stale_file };

// Whether the lock's name, file, still names the open file fd: the same
// device and inode. Async-signal-safe.
bool still_named(int fd, const char *file)
{
    struct stat open_one {};
    struct stat named {};
    return fstat(fd, &open_one) == 0 && lstat(file, &named) == 0 && open_one.st_dev == named.st_dev &&
           open_one.st_ino == named.st_ino;
}

// Removes the name file where it still names the open file fd, and leaves
// what another program put there, also a moment before the removal: a
// look and then an unlink would remove a file put in place between the
// two. So the name's file is moved aside to spare, a name of zelmu's own,
// in one step, looked at there, and put back where it is not fd's (unless
// a newer file stands under the name by then). A name that does not name
// fd at the first look is not touched. Async-signal-safe.
void remove_while_named(int fd, const char *file, const char *spare)
{
    if (!still_named(fd, file) || rename(file, spare) != 0)
        return;
    if (!still_named(fd, spare))
        link(spare, file); // another program's, put there since the look
    unlink(spare);
}

// Whether the PID in a lock file's text, of n bytes read into a buffer
// with room for one more, is a live process. A file with zelmu's own PID
// that zelmu does not hold is a dead process's that had it.
bool names_live_process(char *text, ssize_t n)
{
    if (n <= 0)
        return false;
    text[n] = '\0';
    const pid_t pid = pid_in_lock_text(text);
    if (pid == 0)
        return false;
    return pid != getpid() && (kill(pid, 0) == 0 || errno == EPERM);
}

// Looks at the file under the lock's name. Runs that take a lock flock its
// file from before it appears to their end, so a file whose flock is held
// belongs to a run (or to one taking it over). A stale one is left open in
// fd with its flock taken, so that no other run can judge it and remove it
// meanwhile. Opened without blocking and not through a symlink: a FIFO or
// a link planted under the lock's name would hang the open or lead
// elsewhere; what is not a regular file is no lock file zelmu may judge.
found judge_lock_file(const char *file, int &fd)
{
    fd = open(file, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? found::nothing : found::a_holder;
    struct stat st {};
    char text[32];
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        !names_live_process(text, read(fd, text, sizeof text - 1)))
        return found::a_stale_file;
    close(fd);
    fd = -1;
    return found::a_holder;
}

// Names the lock file of the port at path in file (size bytes): LCK..
// and the device node's path below /dev, '/' as '_', so that every name of
// one port (a symlink in /dev/serial/by-id) finds the same lock. False
// where the path names nothing.
bool name_lock_file(const char *path, char *file, std::size_t size)
{
    char node[PATH_MAX];
    if (realpath(path, node) == nullptr)
        return false;
    const char *below_dev = strncmp(node, "/dev/", 5) == 0 ? node + 5 : node + 1;
    snprintf(file, size, "%s/LCK..%s", lock_dir, below_dev);
    std::replace(file + sizeof lock_dir, file + strlen(file), '/', '_');
    return true;
}

// Whether nobody holds the lock, for a run that cannot make one.
bool nobody_holds(const char *file)
{
    int fd = -1;
    const found f = judge_lock_file(file, fd);
    if (fd >= 0)
        close(fd);
    return f != found::a_holder;
}

} // namespace

pid_t pid_in_lock_text(const char *text)
{
    const long number = strtol(text, nullptr, 10);
    return number <= 0 || number > INT_MAX ? 0 : static_cast<pid_t>(number);
}

void uucp_port_lock::release()
{
    if (own_named_) {
        unlink(own_name_);
        own_named_ = 0;
    }
    if (held_) {
        // The name is removed only while it is still zelmu's file: one put
        // there since by another program stays. The name the file was made
        // under is free again and zelmu's alone: the name's file is moved
        // aside to it to be looked at.
        own_named_ = 1;
        remove_while_named(fd_, file_, own_name_);
        own_named_ = 0;
        close(fd_);
        fd_ = -1;
    }
    held_ = 0;
}

bool uucp_port_lock::take(const char *path)
{
    if (held_)
        return true;
    if (!name_lock_file(path, file_, sizeof file_))
        return true; // the open fails on its own

    // The file is made under a name nobody can foresee, created new
    // (mkostemp opens with O_EXCL): a file or a symlink that another user
    // planted under a known name in the shared folder could otherwise take
    // the lock's place. Readable by all, as lock files are. Its flock is
    // taken before it is linked into place and held to the end of the run.
    snprintf(own_name_, sizeof own_name_, "%s/LTMP.%d.XXXXXX", lock_dir, static_cast<int>(getpid()));
    own_named_ = 1; // before the file exists: a signal may come the moment it does
    const int fd = mkostemp(own_name_, O_CLOEXEC);
    if (fd < 0) {
        own_named_ = 0;
        return nobody_holds(file_);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        release();
        return nobody_holds(file_);
    }
    fchmod(fd, 0644);
    dprintf(fd, "%10d\n", static_cast<int>(getpid()));
    fd_ = fd;
    held_ = 1; // from here a signal's release() removes the name only if it became ours
    // A stale file is removed only under its flock and only while its name
    // still names it: a run that judged a file stale never removes the
    // fresh lock that another run linked meanwhile. A name that changed
    // under the look is looked at again, a few times at most.
    bool linked = false, ok = false;
    for (int attempt = 0; attempt < 4 && !linked; ++attempt) {
        if (link(own_name_, file_) == 0) {
            linked = ok = true;
        } else if (errno != EEXIST) { // a lock directory without links: honour only
            ok = nobody_holds(file_);
            break;
        } else {
            int stale = -1;
            const found f = judge_lock_file(file_, stale);
            if (f == found::a_holder)
                break;
            if (f == found::a_stale_file) {
                if (still_named(stale, file_))
                    unlink(file_); // stale: its owner is gone
                close(stale);
            }
        }
    }
    unlink(own_name_);
    own_named_ = 0;
    if (!linked)
        release(); // closes zelmu's file; the name was never its own
    return ok;
}

bool port_locked(const char *path, char *file, int size, pid_t *pid)
{
    *pid = 0;
    char lock_file[PATH_MAX + 32];
    if (size <= 0 || !name_lock_file(path, lock_file, sizeof lock_file))
        return false;
    snprintf(file, static_cast<std::size_t>(size), "%s", lock_file);
    if (nobody_holds(lock_file))
        return false;
    // The PID the file names, for the person told: none where it is no
    // regular file, or names a process gone while a run holds its flock.
    const int text_fd = open(lock_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (text_fd >= 0) {
        char text[32];
        const ssize_t n = read(text_fd, text, sizeof text - 1);
        close(text_fd);
        if (names_live_process(text, n))
            *pid = pid_in_lock_text(text);
    }
    return true;
}
