// SPDX-License-Identifier: MIT
// The programmer emulator in run mode, for its tests: a run with its log
// read back as JSON, and the small readers of what it printed.
#pragma once

#include "common.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;

inline constexpr const char *emu_path = ZELMU_EMU_PATH;

inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

inline bool has_line(const std::string &text, const std::string &line)
{
    const std::vector<std::string> all = lines(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

inline std::string hex2(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v);
    return text;
}

// A table's case prints as its name. Each test file's cases live in its
// own unnamed namespace, where GoogleTest's lookup finds this through a
// using-declaration (using ::PrintTo;).
template <class T>
requires requires(const T &c)
{
    c.name;
}
void PrintTo(const T &c, std::ostream *os)
{
    *os << c.name;
}

struct emu_run {
    finished result;
    std::vector<json> log; // every line of the log, read back as JSON
    std::string port;      // as the first line names it

    // The events between start and end.
    std::vector<json> events() const
    {
        return log.size() < 2 ? std::vector<json>{} : std::vector<json>(log.begin() + 1, log.end() - 1);
    }
};

// Runs the emulator in run mode with the given options and command.
inline emu_run emulate(const scratch &dir, std::vector<std::string> options,
                       const std::vector<std::string> &command)
{
    options.insert(options.end(), {"--log", dir.path("log.jsonl"), "--"});
    options.insert(options.end(), command.begin(), command.end());
    emu_run r{run(emu_path, options), {}, {}};
    const bytes log = read_file(dir.path("log.jsonl"));
    for (const std::string &l : lines(std::string(log.begin(), log.end()))) {
        json event = json::parse(l, nullptr, false);
        EXPECT_TRUE(event.is_object()) << "not one JSON object: " << l;
        r.log.push_back(event);
    }
    const std::string intro = "zelmu-emu: AT89C2051 (2048 bytes of flash) on ";
    const std::vector<std::string> out = lines(r.result.out);
    if (!out.empty() && out[0].rfind(intro, 0) == 0)
        r.port = out[0].substr(intro.size());
    return r;
}

inline bytes padded(bytes image, std::size_t size)
{
    image.resize(size, 0xFF);
    return image;
}
