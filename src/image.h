// SPDX-License-Identifier: MIT
// The image: the raw bytes of the flash, from address 0.
//
// Principles of operation
//
// The programmer takes the flash contents as they are, so the image is the
// file's bytes and nothing else: no format, no header. A chip of the family
// holds at most 4096 bytes; a longer file is cut there, since toolchains
// pad their images. The image is read whole before the port is touched, so
// that a missing or unreadable file ends the run with nothing sent.
#pragma once

#include <cstddef>

constexpr std::size_t buf_size = 5000;
constexpr int image_limit = 4096; // the largest image a chip of the family takes

// The image: its first size bytes, none before a load.
struct image {
    unsigned char data[buf_size];
    int size = 0;
};

// Loads the file into the image, printing the bytes it got; a file that
// cannot be opened or read, or is empty, ends the run.
void get_File(const char *filename, image &into);
