// SPDX-License-Identifier: MIT
// Reading command frames off the line.
//
// A frame is the header 0xEB 0x98 <opcode> and a payload with no length:
// it runs until the sender closes the port or the line goes idle for
// longer than a few characters take at 1200 baud once the payload has
// begun.
//
// The format is written here again, not taken from zelmu's frames.h: the
// emulator is an independent peer that reads the wire as the programmer
// does, so that a fault in zelmu's frames is not shared by the tool that
// judges them.
#pragma once

#include "pty_peer.h"

#include <cstddef>
#include <string>
#include <vector>

namespace wire {

using bytes = std::vector<unsigned char>;

constexpr unsigned char sync[2] = {0xEB, 0x98};
constexpr std::size_t header_size = 3;
constexpr unsigned char op_test = 0x80, op_erase = 0x12, op_write = 0x04, op_verify = 0x08;

// 1200 baud, 10 bits a character: 8.3 ms each. Ten of them idle end a frame.
constexpr double char_time = 10.0 / 1200;
constexpr double idle_gap = 10 * char_time;

struct frame {
    bytes raw;        // everything received for the frame
    double start = 0; // arrival of its first and last byte
    double end = 0;

    bool header_ok() const { return raw.size() >= header_size && raw[0] == sync[0] && raw[1] == sync[1]; }
    unsigned char op() const { return raw[2]; }
    bytes payload() const { return bytes(raw.begin() + static_cast<long>(header_size), raw.end()); }
};

// The operation's name for an opcode, or nullptr for an unknown one.
const char *op_name(unsigned char op);

// Whether a frame of the operation carries a payload: all but the erase.
bool takes_payload(unsigned char op);

// Splits what a session received into frames at idle gaps longer than gap,
// except after a header of a frame with a payload, which waits for it, and
// where a header follows a close of the port inside the session.
std::vector<frame> split(const session &s, double gap = idle_gap);

// "eb 98 12": bytes as hex, at most limit of them, then "...".
std::string hex(const bytes &b, std::size_t limit = 16);

} // namespace wire
