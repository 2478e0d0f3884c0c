// SPDX-License-Identifier: MIT
// The frames library driven in a child process, whose standard output the
// test keeps: zelmu's routines end the process on a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

struct child {
    pid_t pid;
    int out; // the child's standard output
};

struct child_result {
    int status;
    std::string out;
};

// Starts body in a child process with standard output captured.
template <typename F> inline child start_child(F body)
{
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        body();
        fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    return {pid, out[0]};
}

inline child_result finish_child(const child &c)
{
    child_result r{-1, {}};
    char chunk[256];
    for (ssize_t n; (n = read(c.out, chunk, sizeof chunk)) > 0;)
        r.out.append(chunk, static_cast<std::size_t>(n));
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
