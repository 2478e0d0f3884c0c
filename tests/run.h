// SPDX-License-Identifier: MIT
// Runs a program to its end and keeps what it printed.
#pragma once

#include <atomic>
#include <string>
#include <sys/types.h>
#include <vector>

struct finished {
    int status = -1; // exit status, or -1 when killed by a signal
    int signal = 0;  // the signal that killed it
    std::string out; // standard output, byte for byte
    std::string err;
    double seconds = 0; // from the fork to the end
};

// Runs program with args, standard input from /dev/null. When pid is given,
// the child's pid is stored there as soon as it exists.
finished run(const std::string &program, const std::vector<std::string> &args,
             std::atomic<pid_t> *pid = nullptr);
