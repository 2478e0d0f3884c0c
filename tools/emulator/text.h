// SPDX-License-Identifier: MIT
// The wording of the emulator's lines: printf-style text and counts.
#pragma once

#include <cstddef>
#include <string>

// A printf-style wrapper keeps the compiler's format checks, which a
// parameter pack would lose.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "1 byte", "2 bytes".
std::string count_of(std::size_t n, const char *what);
