// SPDX-License-Identifier: MIT
// What the guest tests share: where tools/deps/install leaves the kernel
// and its modules (or where ZELMU_UART_KERNEL and ZELMU_UART_MODULES say),
// the line parameters the guest sets, and the guest's console as text.
#pragma once

#include "common.h"

#include <cstdlib>
#include <ostream>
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

// A UART's line parameters, as QEMU's trace reports them.
struct params {
    long baud;
    char parity;
    int data, stop;
    bool operator==(const params &) const = default;
};

inline std::ostream &operator<<(std::ostream &o, const params &p)
{
    return o << p.baud << " " << p.parity << p.data << p.stop;
}

inline const params earlier{9600, 'E', 7, 2}; // what the guest sets before a run
inline const params working{1200, 'N', 8, 2}; // 8N at 1200; the two stop bits stay

// The console's text, without the carriage returns of its ONLCR.
inline std::string text_of(const std::string &path)
{
    const bytes raw = read_file(path);
    std::string text;
    for (unsigned char c : raw)
        if (c != '\r')
            text += static_cast<char>(c);
    return text;
}
