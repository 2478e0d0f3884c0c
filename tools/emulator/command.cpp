// SPDX-License-Identifier: MIT
#include "command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr char placeholder[] = "{port}";
}

bool names_port(const std::vector<std::string> &args)
{
    return std::any_of(args.begin(), args.end(),
                       [](const std::string &a) { return a.find(placeholder) != std::string::npos; });
}

int run_command(std::vector<std::string> args, const std::string &port, const sigset_t &original_mask)
{
    std::vector<char *> argv;
    for (std::string &a : args) {
        for (std::size_t at; (at = a.find(placeholder)) != std::string::npos;)
            a.replace(at, sizeof placeholder - 1, port);
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("cannot run ") + argv[0] + ": " + std::strerror(errno));
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "zelmu-emu: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
