// SPDX-License-Identifier: MIT
// The emulator's programmer fed sessions of the test's making: cases that
// a real peer produces only when the machine keeps it from the CPU.

#include "common.h"
#include "programmer.h"

#include <nlohmann/json.hpp>

namespace {

// A session of one sender, opened at 0 and closed after length seconds,
// with a frame that arrived at 0.1 s in one read.
session one_frame(const bytes &f, double length)
{
    session s;
    s.closed = length;
    s.first_byte = s.last_byte = 0.1;
    s.bytes = f;
    s.arrivals = {{0.1, 0}};
    s.writes = 1;
    return s;
}

struct fed {
    std::string out;
    std::vector<nlohmann::json> log;
};

// Feeds the sessions to a programmer of an AT89C2051 with a log, then asks
// for its verdict.
fed feed(const std::vector<session> &sessions)
{
    scratch dir;
    chip c(*find_model("2051"), "");
    fed r;
    {
        event_log log(dir.path("log.jsonl"));
        programmer p(c, log, true);
        testing::internal::CaptureStdout();
        for (const session &s : sessions)
            p.session_ended(s);
        p.finished(true);
        r.out = testing::internal::GetCapturedStdout();
    }
    std::ifstream in(dir.path("log.jsonl"));
    for (std::string line; std::getline(in, line);)
        r.log.push_back(nlohmann::json::parse(line));
    return r;
}

// A session held open long past the probe whose settings the peer did not
// sample (it fell behind) has no judged line: it is said, and the verdict
// does not count it with the judged ones.
TEST(programmer, a_session_whose_settings_were_missed_is_not_judged)
{
    session judged = one_frame(frame(op_erase), 1.0);
    judged.settled = working_settings(termios{});
    session missed = one_frame(frame(op_write, sample_image(8)), 1.5);
    missed.opened = 1.6;
    missed.closed = 3.1;
    missed.first_byte = missed.last_byte = 2.7;
    missed.arrivals = {{2.7, 0}};
    const fed r = feed({judged, missed});
    EXPECT_EQ(r.out, "erase: 2048 bytes erased to 0xFF\n"
                     "line: not judged, the settings of this session were not sampled in time\n"
                     "write: 8 bytes programmed at 0x0000-0x0007\n"
                     "zelmu-emu: verdict OK: 2 frames, all well formed, line not judged in 1 session\n");
    ASSERT_EQ(r.log.size(), 5u);
    EXPECT_EQ(r.log[2], nlohmann::json::parse(R"({"event":"line","session":1,"judged":false})"));
    EXPECT_EQ(r.log[4]["line_judged"], true);
    EXPECT_EQ(r.log[4]["line_not_judged"], 1);
}

// A session that closed before the probe was due shows no settings to
// judge, and says nothing of them.
TEST(programmer, a_session_shorter_than_the_probe_has_no_line_to_judge)
{
    const fed r = feed({one_frame(frame(op_erase), 0.2)});
    EXPECT_EQ(r.out, "erase: 2048 bytes erased to 0xFF\n"
                     "zelmu-emu: verdict OK: 1 frame, all well formed, line not judged\n");
}

} // namespace
