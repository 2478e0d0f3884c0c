// SPDX-License-Identifier: MIT
// The verdict: what the programmer counted over a run, and how it is told.
//
// A run passes when no fault was counted and, where the command was to send
// frames, frames came. Its line says what was judged: "every verify matched"
// only when a verify came, "line not judged" when no session showed its
// settings, and each kind of fault with its count. The advice for the
// images a first build gets wrong (hex text, other text, an image larger
// than the chip), and for a command that sent nothing because it did not
// name the port, comes before it.
#pragma once

#include "chip.h"
#include "log.h"

#include <cstddef>
#include <string>
#include <vector>

struct tally {
    std::size_t frames = 0;
    // Faults.
    std::size_t malformed = 0, mismatched = 0, broken = 0, lost = 0, wrong_lines = 0, failures = 0;
    std::size_t mixed = 0, joined = 0; // sessions not carried out
    std::size_t cut = 0;               // frames still coming in at the stop
    std::size_t intel_hex = 0, s_records = 0, plain_text = 0, too_large = 0;
    // What was judged.
    std::size_t verifies = 0, judged = 0, unjudged = 0;
    std::size_t largest = 0;   // the largest image written past the chip's end
    bool port_unnamed = false; // the command had no {port} to send frames to
};

// Whether the run passed; frames_expected: the command was to send frames.
bool passed(const tally &t, bool frames_expected);

// The lines of advice before the verdict, for the images a first build gets
// wrong, one a kind, and for a command without the port.
std::vector<std::string> advice(const tally &t, const chip_model &model);

// The verdict's line: "zelmu-emu: verdict OK: 3 frames, all well formed".
std::string verdict_line(const tally &t, bool frames_expected);

// The end event of the log, with the counts.
event end_event(const tally &t, bool frames_expected);
