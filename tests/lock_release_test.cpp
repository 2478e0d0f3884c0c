// SPDX-License-Identifier: MIT
// The lock's name at the end of a run: another program may put a file of
// its own in place of zelmu's at any moment, also the very moment zelmu
// gives its lock back, and that file stays as it was put. The calls that
// look at or change names in /run/lock are wrapped (the linker's --wrap,
// CMakeLists.txt) so that the other program's file goes in place right
// after the first of them in the release, in one case, after the second
// in the next, and so on to the release's last call.

#include "uucp_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The linker names the wrapped calls and the real ones.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" {
int __real_fstat(int fd, struct stat *st);
int __real_lstat(const char *path, struct stat *st);
int __real_rename(const char *from, const char *to);
int __real_link(const char *from, const char *to);
int __real_unlink(const char *path);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)

namespace {

constexpr char foreign_text[] = "not zelmu's\n";
std::string lock_name; // the lock file's name in /run/lock
int calls_left = 0;    // the calls before the other program acts; 0: it does not
bool placed = false;

// The other program's file, made beside the lock's name and renamed over
// it, as a program that replaces a lock it takes for stale does.
void place_foreign()
{
    const std::string made = "/run/lock/foreign." + std::to_string(getpid());
    const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, foreign_text, sizeof foreign_text - 1),
              static_cast<ssize_t>(sizeof foreign_text - 1));
    close(fd);
    ASSERT_EQ(__real_rename(made.c_str(), lock_name.c_str()), 0);
    placed = true;
}

// What a wrapped call returns, once the call is made: the other program
// acts right after the one it waits for.
int after_a_call(int result)
{
    if (calls_left == 0 || --calls_left != 0)
        return result;
    const int saved = errno;
    place_foreign();
    errno = saved;
    return result;
}

std::string text_of(const std::string &path)
{
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        for (int c; (c = std::fgetc(f)) != EOF;)
            text += static_cast<char>(c);
        std::fclose(f);
    }
    return text;
}

// Whether a file that this process made under a name of its own in
// /run/lock still stands.
bool temporary_left()
{
    const std::string prefix = "LTMP." + std::to_string(getpid()) + ".";
    bool left = false;
    if (DIR *d = opendir("/run/lock")) {
        while (const dirent *e = readdir(d))
            left = left || std::string(e->d_name).rfind(prefix, 0) == 0;
        closedir(d);
    }
    return left;
}

} // namespace

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" {
int __wrap_fstat(int fd, struct stat *st)
{
    return after_a_call(__real_fstat(fd, st));
}
int __wrap_lstat(const char *path, struct stat *st)
{
    return after_a_call(__real_lstat(path, st));
}
int __wrap_rename(const char *from, const char *to)
{
    return after_a_call(__real_rename(from, to));
}
int __wrap_link(const char *from, const char *to)
{
    return after_a_call(__real_link(from, to));
}
int __wrap_unlink(const char *path)
{
    return after_a_call(__real_unlink(path));
}
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)

TEST(lock_release, leaves_the_file_another_program_put_in_its_place_at_any_moment)
{
    if (access("/run/lock", W_OK) != 0)
        GTEST_SKIP() << "/run/lock is not writable here";
    // The port: a file of the test's own, whose path names the lock.
    char port[] = "/tmp/zelmu-lock-release.XXXXXX";
    const int port_fd = mkstemp(port);
    ASSERT_GE(port_fd, 0);
    close(port_fd);
    char name[PATH_MAX + 32];
    pid_t holder = 0;
    port_locked(port, name, sizeof name, &holder);
    lock_name = name;
    ASSERT_EQ(lock_name.rfind("/run/lock/LCK..", 0), 0u) << lock_name;

    // Moment 0: put there while the run holds the lock; moment N: right
    // after the release's Nth call.
    int moment = 0;
    for (;; ++moment) {
        uucp_port_lock lock;
        ASSERT_TRUE(lock.take(port));
        char own[16];
        std::snprintf(own, sizeof own, "%10d\n", static_cast<int>(getpid()));
        ASSERT_EQ(text_of(lock_name), own);
        placed = false;
        if (moment == 0)
            place_foreign();
        calls_left = moment;
        lock.release();
        calls_left = 0;
        if (!placed)
            break; // the release made fewer calls than that
        EXPECT_EQ(text_of(lock_name), foreign_text)
            << "put in place after call " << moment << " of the release";
        EXPECT_FALSE(temporary_left()) << "after call " << moment;
        __real_unlink(lock_name.c_str());
    }
    // Without another program, the release removes its own file and
    // nothing more.
    EXPECT_EQ(text_of(lock_name), "");
    EXPECT_FALSE(temporary_left());
    EXPECT_GE(moment, 2) << "the release looked at the name fewer times than it must to find whose it is";
    __real_unlink(lock_name.c_str());
    unlink(port);
}
