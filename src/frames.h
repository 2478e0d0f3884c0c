// SPDX-License-Identifier: MIT
// The command frames of the four actions.
//
// Principles of operation
//
// The programmer sits on a serial line and only listens. Every action is one
// command frame: a 3-byte header (0xEB 0x98, then an opcode) and, for some
// actions, a payload that runs until the sender stops talking. There is no
// length, no checksum and no answer, so each byte must go out whole: a
// write that the driver takes in part is continued, and a write that fails
// ends the run rather than leave a half-programmed chip behind a success
// status. After an erase or a write the settle gives the chip its second
// before the next frame.
#pragma once

#include <cstddef>

// Command headers: two sync bytes and the opcode.
constexpr unsigned char sync_first = 0xEB, sync_second = 0x98;
constexpr std::size_t header_size = 3;
using header = unsigned char[header_size];
constexpr header init_test = {sync_first, sync_second, 0x80};
constexpr header init_erase = {sync_first, sync_second, 0x12};
constexpr header init_write = {sync_first, sync_second, 0x04};
constexpr header init_verify = {sync_first, sync_second, 0x08};

class serial_port;
struct image;

// The test sends the pattern 0x01..0xFF; write and verify send the loaded
// image (image.h). Each prints its progress line first, and sends its frame
// on the open port.
void perform_test(serial_port &port);
void perform_erase(serial_port &port);
void perform_write(serial_port &port, const image &img);
void perform_verify(serial_port &port, const image &img);
