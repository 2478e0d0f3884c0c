// SPDX-License-Identifier: MIT
// The log of --log: every event as one JSON object a line (JSON Lines),
// flushed as it is written so that a reader can follow a running emulator.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

// Keys stay in the order they are set, so that the lines read the same
// from one run to the next.
using event = nlohmann::ordered_json;

class event_log {
  public:
    // A log in path, created or emptied; with "" for path, none, and
    // write() does nothing. The command of run mode does not inherit it.
    // Throws if it cannot be opened.
    explicit event_log(const std::string &path);
    ~event_log();
    event_log(const event_log &) = delete;
    event_log &operator=(const event_log &) = delete;

    void write(const event &e);

  private:
    FILE *file_ = nullptr;
};
