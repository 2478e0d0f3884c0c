// SPDX-License-Identifier: MIT
// Images sent as text: a hex file programmed as it is, the mistake of a
// first build, since the 8051 compilers write Intel HEX by default; or any
// other text file taken for the firmware, such as its C source or listing.
//
// zelmu reads at most 4096 bytes of a file, and a hex file of a firmware
// over some 1.45 KB is longer: what it sends then ends in the middle of a
// record. The record formats are therefore told by their whole lines, and
// the last line, where no line end follows it, need only be the start of
// a record. Other text is told by its bytes alone: printable ASCII and
// white space, and enough of them that no binary firmware is all of it (an
// 8051 image begins with a jump, and its padding is 0xFF).
#pragma once

#include "chip.h"

#include <cstddef>

enum class image_text { none, intel_hex, s_records, plain };

// The fewest bytes of text that are taken for a text file rather than an
// image that happens to be printable.
constexpr std::size_t plain_text_minimum = 64;

// What the bytes are: intel_hex or s_records when every whole line of them
// is a well-formed record of that format (with its checksum right), there
// is one at least, and a last line without a line end is a record or the
// start of one; blank lines and line ends of either kind are allowed.
// plain for other text of plain_text_minimum bytes or more, none for the
// rest.
image_text text_format(const bytes &b);
