// SPDX-License-Identifier: MIT
// zelmu: control program for the serial AT89Cx051 programmer.
//
// Principles of operation
//
// The programmer sits on a serial line and only listens. Every action is one
// command frame: a 3-byte header (0xEB 0x98, then an opcode) and, for some
// actions, a payload that runs until the sender stops talking. There is no
// length, no checksum and no answer. zelmu therefore never reads from the
// port; it writes a frame, and after an erase or a write it waits until the
// last byte has left the port, closes and reopens it and gives the device a
// second to finish before the next frame. A line on which nothing leaves
// for 10 s ends the run: the frame cannot arrive.
//
// The run is one pass from top to bottom on one thread. Its state lives in
// the process-wide variables below. A fatal condition prints one message on
// standard output and ends the process with status 1 from the routine that
// met it; no error ever travels back up.
#pragma once

#include <cstddef>

// Run state.
inline const char *device;    // the port: argv[1] itself, not a copy
inline int devicehandle = -1; // descriptor of the open port
constexpr std::size_t buf_size = 5000;
constexpr int image_limit = 4096;   // the largest image a chip of the family takes
inline unsigned char buf[buf_size]; // the image, or the test pattern
inline int filesize;                // bytes of image in buf; 0 before a load

// Action flags, set by the command line.
inline bool do_erase, do_write, do_verify, do_test;

// Command headers: two sync bytes and the opcode.
constexpr unsigned char sync_first = 0xEB, sync_second = 0x98;
constexpr std::size_t header_size = 3;
using header = unsigned char[header_size];
constexpr header init_test = {sync_first, sync_second, 0x80};
constexpr header init_erase = {sync_first, sync_second, 0x12};
constexpr header init_write = {sync_first, sync_second, 0x04};
constexpr header init_verify = {sync_first, sync_second, 0x08};

// The serial port (port.cpp).
void open_port(const char *path);
void close_port();
void delay();
// Writes n bytes to the port, resuming short and interrupted writes, and
// returns how many the driver took: n, or fewer when the write failed or
// the line stalled.
int write_port(const unsigned char *data, int n);
// Throws away what is still queued and ends the run with the write error.
[[noreturn]] void write_failed();

// The command frames (frames.cpp).
void perform_test();
void perform_erase();
void perform_write();
void perform_verify();

// The image loader (main.cpp).
void get_File(const char *filename);
