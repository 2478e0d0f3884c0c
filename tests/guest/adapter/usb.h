// SPDX-License-Identifier: MIT
// The chip's side of the bus, shared by the FunctionFS function and the
// gadgetfs device: the little-endian fields and the descriptors, the files
// of configfs and gadgetfs, and the answer to a control request on ep0.
#pragma once

#include "model.h"

#include <cstddef>
#include <cstdint>
#include <linux/usb/ch9.h>
#include <string>

// The little-endian fields of descriptors and of the chips' requests: le32
// reads one at an offset (0 where the data is too short), put16 and put32
// append one.
uint32_t le32(const bytes &b, std::size_t at);
void put16(bytes &b, uint16_t v);
void put32(bytes &b, uint32_t v);

// The standard descriptors of an endpoint and of the interface of that
// number, its class descriptors left out.
bytes endpoint_descriptor(const endpoint &e);
bytes interface_descriptor(const interface_desc &i, uint8_t number);

// Writes the bytes to fd, or logs the error (what was written) and exits.
void write_all(int fd, const bytes &b, const std::string &what);
// Writes the text to the existing file at path, as to configfs, or logs
// the error and exits.
void write_text(const std::string &path, const std::string &text);
// Makes the folder unless it is there, or logs the error and exits.
void make_dir(const std::string &path);
// The number as configfs takes it: 0x and four hex digits.
std::string hex(unsigned v);

// Answers one control request of the host on m.ep0: reads its data, asks
// the chip's control handler, and sends the answer, the status stage or a
// stall.
void answer_request(model &m, const usb_ctrlrequest &setup);
