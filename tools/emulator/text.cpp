// SPDX-License-Identifier: MIT
#include "text.h"

#include <cstdarg>
#include <cstdio>

std::string format(const char *fmt, ...) // NOLINT(cert-dcl50-cpp)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

std::string count_of(std::size_t n, const char *what)
{
    return format("%zu %s%s", n, what, n == 1 ? "" : "s");
}
