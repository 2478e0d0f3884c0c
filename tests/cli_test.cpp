// SPDX-License-Identifier: MIT
// The command line: refusals, option matching, the file argument.

#include "common.h"

namespace {

struct refusal {
    const char *name;
    std::vector<std::string> args;
    std::string tail; // what follows the banner
};

class refusals : public testing::TestWithParam<refusal> {};

TEST_P(refusals, print_the_banner_and_one_message_then_fail)
{
    finished r = run(zelmu_path, GetParam().args);
    EXPECT_EQ(r.out, banner() + GetParam().tail);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

constexpr const char *not_a_device = "\n The device isn't /dev/* !\n";

INSTANTIATE_TEST_SUITE_P(cli, refusals,
                         testing::Values(refusal{"no_argument", {}, "\n Not enough parameters given!\n"},
                                         refusal{"bare_name", {"ttyS0", "-e"}, not_a_device},
                                         refusal{"relative_dev", {"./dev/ttyS0"}, not_a_device},
                                         refusal{"upper_case", {"/DEV/ttyS0"}, not_a_device},
                                         refusal{"no_slash", {"/dev"}, not_a_device},
                                         refusal{"empty", {""}, not_a_device},
                                         refusal{"option_first", {"-e", "/dev/null"}, not_a_device}),
                         [](const testing::TestParamInfo<refusal> &i) { return i.param.name; });

// What an argument list sets, and which frames go out. IMAGE in the
// arguments stands for a 16-byte image file.
struct matching {
    const char *name;
    std::vector<std::string> options;
    std::string actions;
    bool loads_image;
    std::vector<unsigned char> ops; // the opcodes sent, in order
};

class option_matching : public testing::TestWithParam<matching> {};

TEST_P(option_matching, sets_flags_by_prefix_and_runs_in_fixed_order)
{
    const matching &m = GetParam();
    scratch dir;
    const bytes image = sample_image(16);
    const std::string image_path = dir.file("fw.bin", image);
    std::vector<std::string> options = m.options;
    std::replace(options.begin(), options.end(), std::string("IMAGE"), image_path);

    pty_peer peer;
    peer_run pr = run_on(peer, options);

    // Each frame is the whole of the session it went out in; every settle
    // starts a new session, and the last one ends with close_port.
    std::string expected = head(peer.path(), m.actions);
    if (m.loads_image)
        expected += file_lines(image_path, 16);
    expected += "\n";
    std::vector<bytes> sessions = {{}};
    for (unsigned char op : m.ops) {
        switch (op) {
        case op_test:
            expected += "   transmission test...\n";
            sessions.back() = frame(op, test_pattern());
            break;
        case op_erase:
            expected += "   erasing...\n";
            sessions.back() = frame(op);
            sessions.emplace_back();
            break;
        case op_write:
            expected += "   writing...\n" + sent(16);
            sessions.back() = frame(op, image);
            sessions.emplace_back();
            break;
        case op_verify:
            expected += "   verifying...\n" + sent(16);
            sessions.back() = frame(op, image);
            break;
        }
    }
    expected += "\n";
    EXPECT_EQ(pr.result.out, expected);
    EXPECT_EQ(pr.result.err, "");
    EXPECT_EQ(pr.result.status, 0);

    ASSERT_EQ(pr.sessions.size(), sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        EXPECT_EQ(pr.sessions[i].bytes, sessions[i]) << "session " << i;
        EXPECT_GE(pr.sessions[i].closed, 0) << "session " << i << " not closed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    cli, option_matching,
    testing::Values(
        matching{"device_alone", {}, "", false, {}},
        matching{"combined_is_not_split", {"-ewv"}, " erase", false, {op_erase}},
        matching{"long_prefix", {"--writeall", "IMAGE"}, " write", true, {op_write}},
        matching{"short_prefix", {"-verbose", "IMAGE"}, " verify", true, {op_verify}},
        matching{"no_match_is_ignored", {"--e", "-x", "erase"}, "", false, {}},
        matching{"long_options",
                 {"--verify", "--write", "--erase", "IMAGE"},
                 " erase write verify",
                 true,
                 {op_erase, op_write, op_verify}},
        matching{"erase_before_write", {"-w", "-e", "IMAGE"}, " erase write", true, {op_erase, op_write}},
        matching{"test_needs_no_file", {"-t", "-w", "no-such-file"}, " test write", false, {op_test}},
        matching{"test_runs_alone",
                 {"--test", "-e", "-w", "-v", "IMAGE"},
                 " test erase write verify",
                 false,
                 {op_test}},
        matching{"file_name_is_an_option", {"-w", "-tune.bin"}, " test write", false, {op_test}}),
    [](const testing::TestParamInfo<matching> &i) { return i.param.name; });

// The file is always the last argument, even when that is an option.
TEST(file_argument, is_the_last_argument_even_when_it_is_an_option)
{
    scratch dir;
    const std::string image_path = dir.file("fw.bin", sample_image(16));
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"-w"}, std::vector<std::string>{image_path, "-w"}}) {
        pty_peer peer;
        peer_run pr = run_on(peer, options);
        EXPECT_EQ(pr.result.out,
                  head(peer.path(), " write") + "\n File   : -w\n Error on opening file '-w'!\n");
        EXPECT_EQ(pr.result.err, "");
        EXPECT_EQ(pr.result.status, 1);
        EXPECT_TRUE(pr.sessions.empty()) << "the port was opened";
    }
}

} // namespace
