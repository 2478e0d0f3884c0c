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
// for its verdict; stopped_at, if given, is when the emulator stopped with
// the last session still open.
fed feed(const std::vector<session> &sessions, double stopped_at = -1)
{
    scratch dir;
    chip c(*find_model("2051"), "");
    fed r;
    {
        event_log log(dir.path("log.jsonl"));
        programmer p(c, log, true);
        testing::internal::CaptureStdout();
        for (std::size_t i = 0; i < sessions.size(); ++i)
            p.session_ended(sessions[i], i + 1 == sessions.size() ? stopped_at : -1);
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

// A stop while the port is open: the last frame is cut off when it was
// still coming in, a header that announced its payload or bytes less than
// an idle gap (83 ms) before the stop, and carried out when it had ended.
struct stop_case {
    const char *name;
    bytes frame;
    double stopped_at; // the frame's bytes came at 0.1 s
    std::string says;  // the frame's line
    bool ok;
};

class stopped_with_the_port_open : public testing::TestWithParam<stop_case> {};

TEST_P(stopped_with_the_port_open, cuts_off_a_frame_still_coming_in)
{
    session s = one_frame(GetParam().frame, 0);
    s.closed = -1;
    const fed r = feed({s}, GetParam().stopped_at);
    const std::string verdict = GetParam().ok
                                    ? "zelmu-emu: verdict OK: 1 frame, all well formed, line not judged"
                                    : "zelmu-emu: verdict FAILED: 1 frame, 1 cut off by the stop, "
                                      "line not judged";
    EXPECT_EQ(r.out, GetParam().says + "\n" + verdict + "\n");
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back()["cut"], GetParam().ok ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    programmer, stopped_with_the_port_open,
    testing::Values(
        stop_case{"a_header_awaiting_its_payload", frame(op_write), 5.0,
                  "write: CUT OFF, the emulator was stopped while it came in (3 bytes), not carried out",
                  false},
        stop_case{"a_payload_still_arriving", frame(op_write, sample_image(8)), 0.15,
                  "write: CUT OFF, the emulator was stopped while it came in (11 bytes), not carried out",
                  false},
        stop_case{"a_payload_that_had_ended", frame(op_write, sample_image(8)), 0.2,
                  "write: 8 bytes programmed at 0x0000-0x0007", true},
        stop_case{"an_erase_that_needs_no_payload", frame(op_erase), 5.0, "erase: 2048 bytes erased to 0xFF",
                  true}),
    [](const testing::TestParamInfo<stop_case> &i) { return i.param.name; });

} // namespace
