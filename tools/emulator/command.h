// SPDX-License-Identifier: MIT
// The command of run mode (zelmu-emu -- COMMAND...).
#pragma once

#include <csignal>
#include <string>
#include <vector>

// Runs args with every {port} in them replaced by port, on the emulator's
// standard streams and with the signal mask it started with. Returns the
// command's exit status, 128 + the signal if one ended it, 127 if it could
// not be run; throws if no process could be made for it.
int run_command(std::vector<std::string> args, const std::string &port, const sigset_t &original_mask);

// Whether any of args holds a {port}: without one the command cannot have
// sent anything to the emulated programmer, only to another port.
bool names_port(const std::vector<std::string> &args);
