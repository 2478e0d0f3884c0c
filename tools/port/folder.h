// SPDX-License-Identifier: MIT
// The entries of a folder, for the readers of sysfs, /dev and /proc.
//
// Principles of operation
//
// Folders change while they are read (/proc, a USB adapter plugged in or
// out), and some cannot be read at all (another user's /proc/PID/fd is
// closed to all but root). A folder that cannot be read, or whose reading
// fails midway, has the entries read so far, none at worst: each reader
// then tells what it found, not an error.
#pragma once

#include <filesystem>
#include <vector>

std::vector<std::filesystem::path> entries(const std::filesystem::path &dir);
