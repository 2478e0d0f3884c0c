// SPDX-License-Identifier: MIT
#include "log.h"

#include <cstdarg>
#include <mutex>
#include <time.h>

FILE *logfile = stdout;

double now() noexcept
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

namespace {

const double start_time = now();
std::mutex log_lock;

// One log line: the time in seconds since the model started, then the
// text. vnote takes the time: a byte is logged at the moment it began to
// leave, which may lie a little in the past.
void vnote(double when, const char *format, va_list args)
{
    const std::lock_guard<std::mutex> hold(log_lock);
    std::fprintf(logfile, "%.6f ", when - start_time);
    std::vfprintf(logfile, format, args);
    std::fputc('\n', logfile);
    std::fflush(logfile);
}

} // namespace

void note(const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    vnote(now(), format, args);
    va_end(args);
}

void note_at(double when, const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    vnote(when, format, args);
    va_end(args);
}
