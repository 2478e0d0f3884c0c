// SPDX-License-Identifier: MIT
// The guests' kernel and its modules: where tools/deps/install leaves
// them, or where ZELMU_UART_KERNEL and ZELMU_UART_MODULES say.
#pragma once

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>

inline std::string cache_dir()
{
    if (const char *cache = std::getenv("ZELMU_CACHE"))
        return cache;
    if (const char *xdg = std::getenv("XDG_CACHE_HOME"))
        return std::string(xdg) + "/zelmu";
    const char *home = std::getenv("HOME");
    const passwd *user = getpwuid(getuid());
    std::string dir = home != nullptr ? home : user != nullptr ? user->pw_dir : "/root";
    return dir + "/.cache/zelmu";
}

inline std::string kernel_path()
{
    const char *k = std::getenv("ZELMU_UART_KERNEL");
    return k != nullptr ? k : cache_dir() + "/vmlinux";
}

inline std::string modules_dir()
{
    const char *m = std::getenv("ZELMU_UART_MODULES");
    return m != nullptr ? m : cache_dir() + "/modules";
}
