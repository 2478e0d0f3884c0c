// SPDX-License-Identifier: MIT
// The programmer emulator serving a port until it is stopped, its output
// on a pipe that the test reads line by line.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

class served_emulator {
  public:
    // zelmu-emu with the given options and no command.
    explicit served_emulator(const std::vector<std::string> &options = {})
    {
        std::vector<char *> argv = {const_cast<char *>("zelmu-emu")};
        std::transform(options.begin(), options.end(), std::back_inserter(argv),
                       [](const std::string &o) { return const_cast<char *>(o.c_str()); });
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            execv(ZELMU_EMU_PATH, argv.data());
            _exit(127);
        }
        close(out[1]);
        from_ = out[0];
    }
    ~served_emulator()
    {
        if (pid_ > 0)
            stop();
        if (from_ >= 0)
            close(from_);
    }
    served_emulator(const served_emulator &) = delete;
    served_emulator &operator=(const served_emulator &) = delete;

    pid_t pid() const { return pid_; }

    // The next line it prints, without its line feed, into line; false at
    // its end or when the time is up first.
    bool next_line(std::string &line, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pending_.find('\n') == std::string::npos)
            if (!fill(end))
                return false;
        const std::size_t at = pending_.find('\n');
        line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        lines_.push_back(line);
        return true;
    }

    // The next line with its line feed; "" at the end.
    std::string line()
    {
        std::string l;
        return next_line(l) ? l + "\n" : "";
    }

    // Reads what it prints until a line equal to want has come; false if
    // the time is up first.
    bool await(const std::string &want, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (std::string l; next_line(l, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             end - std::chrono::steady_clock::now()));)
            if (l == want)
                return true;
        return false;
    }

    // Stops it with the signal: what it printed after the last line read,
    // and its exit status, -1 if it did not exit. One that has not ended
    // after 10 s is killed.
    std::pair<std::string, int> stop(int signal = SIGTERM)
    {
        kill(pid_, signal);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fill(end)) {
        }
        std::string rest = pending_;
        for (std::string l; next_line(l, std::chrono::milliseconds(0));) {
        }
        int status = 0;
        pid_t done = 0;
        for (int k = 0; k < 100 && (done = waitpid(pid_, &status, WNOHANG)) == 0; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return {rest, done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }

    // Every line read so far.
    const std::vector<std::string> &lines() const { return lines_; }

  private:
    // Reads what is there by end into pending_; false at the end of the
    // output or of the time.
    bool fill(std::chrono::steady_clock::time_point end)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p = {from_, POLLIN, 0};
        if (from_ < 0 || poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = read(from_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        pending_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int from_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
};
