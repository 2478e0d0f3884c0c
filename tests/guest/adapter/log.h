// SPDX-License-Identifier: MIT
// The model's log and its clock: one line for each thing the chip does,
// each with its time, so that the tests can read the wire from it.
#pragma once

#include <cstdio>

// Where the log goes: standard output unless --log names a file.
extern FILE *logfile;

// The monotonic clock, in seconds.
double now() noexcept;

// One log line each, the time since the model started and then the text:
// note's at the present, note_at's at the time given. printf's variadic
// forms, whose arguments the format attribute checks.
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
void note_at(double when, const char *format, ...) __attribute__((format(printf, 2, 3)));
