// SPDX-License-Identifier: MIT
#include "wire.h"

#include <algorithm>
#include <cstdio>

namespace wire {

const char *op_name(unsigned char op)
{
    switch (op) {
    case op_test:
        return "test";
    case op_erase:
        return "erase";
    case op_write:
        return "write";
    case op_verify:
        return "verify";
    default:
        return nullptr;
    }
}

bool takes_payload(unsigned char op)
{
    return op != op_erase && op_name(op) != nullptr;
}

// A header that announces a payload waits for it: the line may rest
// between the sender's header and payload writes.
bool awaits_payload(const frame &f)
{
    return f.raw.size() == header_size && f.header_ok() && takes_payload(f.op());
}

// Whether a frame begins at byte from, after a sender closed the port
// there: the next sender's first frame, when its header follows.
bool begins_after_a_close(const session &s, std::size_t from)
{
    return std::find(s.closes.begin(), s.closes.end(), from) != s.closes.end() && from < s.bytes.size() &&
           s.bytes[from] == sync[0] && (from + 1 == s.bytes.size() || s.bytes[from + 1] == sync[1]);
}

std::vector<frame> split(const session &s, double gap)
{
    std::vector<frame> frames;
    for (std::size_t i = 0; i < s.arrivals.size(); ++i) {
        const auto [t, from] = s.arrivals[i];
        const std::size_t to = i + 1 < s.arrivals.size() ? s.arrivals[i + 1].second : s.bytes.size();
        if (frames.empty() || (t - frames.back().end > gap && !awaits_payload(frames.back())) ||
            begins_after_a_close(s, from))
            frames.push_back(frame{{}, t, t});
        frame &f = frames.back();
        f.raw.insert(f.raw.end(), s.bytes.begin() + static_cast<long>(from),
                     s.bytes.begin() + static_cast<long>(to));
        f.end = t;
    }
    return frames;
}

std::string hex(const bytes &b, std::size_t limit)
{
    std::string out;
    for (std::size_t i = 0; i < b.size() && i < limit; ++i) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", b[i]);
        if (i)
            out += ' ';
        out += two;
    }
    if (b.size() > limit)
        out += " ...";
    return out;
}

} // namespace wire
