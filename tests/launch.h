// SPDX-License-Identifier: MIT
// Starting zelmu the ways the world starts it: as a session leader with no
// controlling terminal (ssh without a tty, cron, systemd, setsid), on a
// terminal of its own, under a caller's alarm, with standard descriptors
// closed, as an unprivileged user; and reading its output while it runs.
#pragma once

#include "run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct user_ids {
    uid_t uid;
    gid_t gid;
};

struct start_options {
    bool session_leader = false; // setsid() before the exec
    std::string terminal;        // made the controlling terminal and standard input (a session leader's)
    std::vector<int> closed;     // standard descriptors closed at the exec
    unsigned alarm_seconds = 0;  // alarm() before the exec, as `alarm 1; exec zelmu` does
    std::optional<user_ids> user;
    std::optional<rlim_t> sigpending; // RLIMIT_SIGPENDING for the program
    std::vector<int> ignored;         // signals ignored at the exec, as nohup and a background job leave them
    int standard_output = -1;    // a descriptor for standard output instead of the pipe: a file, /dev/full
    std::optional<rlim_t> files; // RLIMIT_NOFILE for the program
    std::optional<rlim_t> file_size; // RLIMIT_FSIZE, as `ulimit -f` sets it: SIGXFSZ past it
};

// A program running with its standard output and error in pipes; or a
// function of the test in a child process of its own, for the routines
// that end the process on a failure.
class started {
  public:
    started(const std::string &program, const std::vector<std::string> &args, const start_options &o = {})
        : start_(std::chrono::steady_clock::now())
    {
        // Everything the child needs is made before the fork: after it,
        // only async-signal-safe calls in a process that has threads.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        std::transform(args.begin(), args.end(), std::back_inserter(argv),
                       [](const std::string &a) { return const_cast<char *>(a.c_str()); });
        argv.push_back(nullptr);
        const char *terminal = o.terminal.empty() ? nullptr : o.terminal.c_str();
        launch([&] {
            if (o.user &&
                (setgroups(0, nullptr) != 0 || setresgid(o.user->gid, o.user->gid, o.user->gid) != 0 ||
                 setresuid(o.user->uid, o.user->uid, o.user->uid) != 0))
                _exit(126);
            if ((o.session_leader || terminal != nullptr) && setsid() < 0)
                _exit(126);
            const int in = open(terminal != nullptr ? terminal : "/dev/null", O_RDWR);
            if (in < 0 || (terminal != nullptr && ioctl(in, TIOCSCTTY, 0) != 0))
                _exit(126);
            dup2(in, 0);
            if (in > 2)
                close(in);
            if (o.standard_output >= 0)
                dup2(o.standard_output, 1);
            for (int fd : o.closed)
                close(fd);
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            for (int s : o.ignored)
                sigaction(s, &ignore, nullptr);
            if (o.alarm_seconds > 0)
                alarm(o.alarm_seconds);
            const rlimit pending{o.sigpending.value_or(0), o.sigpending.value_or(0)};
            if (o.sigpending && setrlimit(RLIMIT_SIGPENDING, &pending) != 0)
                _exit(126);
            const rlimit files{o.files.value_or(0), o.files.value_or(0)};
            if (o.files && setrlimit(RLIMIT_NOFILE, &files) != 0)
                _exit(126);
            const rlimit size{o.file_size.value_or(0), o.file_size.value_or(0)};
            if (o.file_size && setrlimit(RLIMIT_FSIZE, &size) != 0)
                _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        });
    }

    // Runs body in the child; the child exits with 0 after it, unless body
    // ends it first. Standard input stays the test's.
    template <typename F> explicit started(F body) : start_(std::chrono::steady_clock::now())
    {
        std::fflush(stdout); // or the child would print the test's pending output again
        launch([&] {
            body();
            std::fflush(stdout);
            _exit(0);
        });
    }

    ~started()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            finish();
        }
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    started(const started &) = delete;
    started &operator=(const started &) = delete;

    pid_t pid() const { return pid_; }
    double seconds() const { return elapsed(); }
    const std::string &out() const { return r_.out; }

    // Reads until standard output holds text, the program closes it, or
    // limit seconds have passed since the start; whether text came.
    bool read_until(const std::string &text, double limit)
    {
        while (r_.out.find(text) == std::string::npos && (fds_[0] >= 0 || fds_[1] >= 0)) {
            const double left = limit - elapsed();
            if (left <= 0)
                break;
            pump(static_cast<int>(left * 1000) + 1);
        }
        return r_.out.find(text) != std::string::npos;
    }

    // Whether the program has not ended yet.
    bool running() const
    {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    // Reads the rest of the output and waits for the end.
    finished finish()
    {
        while (fds_[0] >= 0 || fds_[1] >= 0)
            pump(-1);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        r_.seconds = elapsed();
        r_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return r_;
    }

  private:
    // Forks with the child's standard output and error in pipes, and runs
    // child in the child, which must not return.
    template <typename F> void launch(F child)
    {
        int out_pipe[2], err_pipe[2];
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("start: no pipe");
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("start: no fork");
        if (pid_ == 0) {
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            child();
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        fds_[0] = out_pipe[0];
        fds_[1] = err_pipe[0];
    }

    double elapsed() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

    void pump(int timeout_ms)
    {
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (poll(p, 2, timeout_ms) <= 0)
            return;
        std::string *sinks[2] = {&r_.out, &r_.err};
        for (int i = 0; i < 2; ++i) {
            if (fds_[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[4096];
            const ssize_t n = read(fds_[i], chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
    }

    std::chrono::steady_clock::time_point start_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int fds_[2] = {-1, -1};
    finished r_;
};

// The user that the unprivileged cases run as: this one when it is not
// root, else nobody. Root opens a port that another program holds
// exclusively, so those cases mean something only without it.
inline std::optional<user_ids> unprivileged()
{
    if (getuid() != 0)
        return user_ids{getuid(), getgid()};
    const passwd *pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0)
        return std::nullopt;
    return user_ids{pw->pw_uid, pw->pw_gid};
}

// The UUCP lock file of a port: "LCK.." and the path of the device node the
// port resolves to, below /dev/ and with each '/' as '_'.
inline std::string uucp_lock(const std::string &port)
{
    std::string node = std::filesystem::canonical(port).string();
    node.erase(0, std::string("/dev/").size());
    std::replace(node.begin(), node.end(), '/', '_');
    return "/run/lock/LCK.." + node;
}

// A lock file's content in the HDB format: the PID in ten characters and a
// line feed.
inline std::string hdb_pid(pid_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}
