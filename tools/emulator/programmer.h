// SPDX-License-Identifier: MIT
// The programmer: what each frame of a session does to the chip, and its
// report, one line per frame on standard output and one event in the log.
//
// - erase: every cell becomes 0xFF;
// - write: payload byte k programs address k, clearing bits only;
// - verify: the payload is compared with the flash;
// - test: the payload must be exactly 0x01..0xFF;
// - anything else: a malformed frame, shown with its bytes.
// A frame that comes while the chip is still busy with an erase or a write,
// or over a line whose settings would turn it into garbage, is lost. A
// session in which two senders wrote at once is not carried out at all:
// its bytes are a mix of both. A session that carried no byte is no
// wrong line: settings that nothing was sent with cannot garble a frame.
// A frame still coming in when the emulator is stopped (its header alone,
// or bytes that arrived less than an idle gap before) is cut off: no
// programmer would carry out half a frame, and no sender meant it.
//
// The verdict also fails on the images a first build gets wrong: a hex
// file or another text file sent as it is, and an image larger than the
// chip.
#pragma once

#include "chip.h"
#include "image_text.h"
#include "log.h"
#include "pty_peer.h"
#include "verdict.h"
#include "wire.h"

#include <cstddef>
#include <string>
#include <vector>

class programmer {
  public:
    // check_line: judge the sender's settings where a session shows them.
    programmer(chip &c, event_log &log, bool check_line) : chip_(c), log_(log), check_line_(check_line) {}

    void started(const std::string &port);

    // Carries out what a session brought, once it has ended. stopped_at:
    // for a session still open when the emulator stopped, when that was,
    // in the peer's time; its last frame, if it was still coming in then,
    // is cut off and not carried out.
    void session_ended(const session &whole, double stopped_at = -1);

    // Prints the verdict and logs the end; true when it is OK. A run whose
    // command was to send frames (frames_expected) fails without any;
    // port_named: the command had a {port} to send them to.
    bool finished(bool frames_expected, bool port_named = true);

  private:
    void say(const std::string &human, const event &record);
    void report(const char *op, bool ok, std::size_t session, const wire::frame &f, const std::string &human,
                const event &extra = event::object());
    bool save(std::size_t session);
    bool plausible(const std::vector<wire::frame> &frames, double closed) const;
    // A frame of a session, ending at end: garbled names what made the
    // line turn it into garbage, "" where nothing did. handle() tells what
    // keeps a frame from being carried out; the functions after it carry
    // out a frame of one opcode each.
    void handle(const wire::frame &f, std::size_t session, double end, const std::string &garbled);
    static bool cut_off(const wire::frame &f, double stopped_at);
    void cut(const wire::frame &f, std::size_t session);
    void erase(const wire::frame &f, std::size_t session, double end);
    void write(const wire::frame &f, std::size_t session, double end);
    void verify(const wire::frame &f, std::size_t session);
    void test(const wire::frame &f, std::size_t session);

    chip &chip_;
    event_log &log_;
    bool check_line_;
    std::size_t sessions_ = 0;
    tally tally_;
    bool after_lost_ = false; // the last session was not carried out
    double busy_until_ = -1;
};
