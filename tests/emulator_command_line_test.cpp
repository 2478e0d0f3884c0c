// SPDX-License-Identifier: MIT
// The programmer emulator's command line: the chip's names, the mistakes it
// names with its usage, the flash file it refuses, --help and --version.

#include "common.h"
#include "emulator_run.h"

#include <cstring>
#include <filesystem>

namespace {

using ::PrintTo;

std::string usage()
{
    return run(emu_path, {"--help"}).out;
}

// Every way of naming the chip.
class chip_option : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(chip_option, names_the_chip)
{
    std::vector<std::string> args = GetParam();
    args.insert(args.end(), {"--", "true"});
    const finished r = run(emu_path, args);
    EXPECT_EQ(lines(r.out).at(0).rfind("zelmu-emu: AT89C1051 (1024 bytes of flash) on /dev/pts/", 0), 0u)
        << r.out;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(emulator, chip_option,
                         testing::Values(std::vector<std::string>{"--chip", "1051"},
                                         std::vector<std::string>{"--chip=1051"},
                                         std::vector<std::string>{"-c", "AT89C1051"},
                                         std::vector<std::string>{"-c1051"},
                                         std::vector<std::string>{"--chip", "4051", "--chip=1051"}));

// A mistake on the command line: one line naming it, then the usage, on
// standard error; nothing else is done.
struct mistake_case {
    const char *name;
    std::vector<std::string> args;
    std::string says; // in the first line
};

class command_line_mistake : public testing::TestWithParam<mistake_case> {};

TEST_P(command_line_mistake, is_named_with_the_usage)
{
    const finished r = run(emu_path, GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::size_t end = r.err.find('\n');
    ASSERT_NE(end, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(0, end).find(GetParam().says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(end + 1), usage());
}

INSTANTIATE_TEST_SUITE_P(
    emulator, command_line_mistake,
    testing::Values(
        mistake_case{"unknown_long_option", {"--frob", "--", "true"}, "'--frob'"},
        mistake_case{"unknown_short_option", {"-x"}, "'x'"},
        mistake_case{"value_for_a_flag", {"--no-line-check=yes"}, "'--no-line-check'"},
        mistake_case{"missing_chip", {"--chip"}, "'--chip'"}, mistake_case{"missing_log", {"-l"}, "'l'"},
        mistake_case{"missing_flash", {"--flash"}, "'--flash'"},
        mistake_case{"unknown_chip", {"--chip", "8051", "--", "true"}, "zelmu-emu: unknown chip '8051'"},
        mistake_case{"nothing_after_the_dashes", {"--chip", "1051", "--"}, "zelmu-emu: no command after --"},
        // The usual one: a command whose -- was forgotten.
        mistake_case{"command_without_the_dashes",
                     {"-c", "4051", "zelmu", "{port}", "-e", "-w", "-v", "fw.bin"},
                     "zelmu-emu: unknown argument 'zelmu'; to run it as the command, put -- before it"},
        // The options end at the first other argument.
        mistake_case{"argument_before_the_dashes",
                     {"stray", "--", "true"},
                     "zelmu-emu: unknown argument 'stray'; only options come before --"},
        // A value is not the end of the options, whatever it is.
        mistake_case{"dashes_as_a_value",
                     {"--flash", "--", "true"},
                     "zelmu-emu: unknown argument 'true'; to run it as the command, put -- before it"}),
    [](const testing::TestParamInfo<mistake_case> &i) { return i.param.name; });

// A flash file that is no chip's flash is refused before the command runs,
// also one that never ends.
TEST(emulator, flash_file_of_the_wrong_size_is_refused)
{
    scratch dir;
    const std::string short_file = dir.file("short.bin", bytes(100, 0xFF));
    for (const auto &[path, says] :
         {std::pair<std::string, std::string>{short_file,
                                              short_file + " holds 100 bytes, an AT89C2051 has 2048"},
          {"/dev/zero", "/dev/zero holds more than 2048 bytes, an AT89C2051 has 2048"}}) {
        const finished r = run(emu_path, {"--flash", path, "--", "true"});
        EXPECT_EQ(r.status, 2) << path;
        EXPECT_EQ(r.err, "zelmu-emu: " + says + "\n");
    }
}

// The flash file's folder must be there to save into: where it is not,
// that is said at the start, and the command, which would make the marker
// file, never runs.
TEST(emulator, flash_file_in_a_missing_folder_is_refused_before_the_command)
{
    scratch dir;
    const std::string flash = dir.path("no/such/folder/chip.bin"), marker = dir.path("ran");
    const finished r = run(emu_path, {"--flash", flash, "--", "sh", "-c", "touch '" + marker + "'"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.err, "zelmu-emu: cannot write " + flash + ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(emulator, help_anywhere_among_the_options)
{
    const std::string text = usage();
    EXPECT_EQ(text.rfind("usage: zelmu-emu ", 0), 0u) << text;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-h"}, std::vector<std::string>{"--chip", "1051", "--help", "--frob"},
          std::vector<std::string>{"--log", "x.jsonl", "-h", "--", "true"}}) {
        const finished r = run(emu_path, args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, text) << args[0];
    }
    // After the dashes it is the command's.
    const finished r = run(emu_path, {"--", "sh", "-c", R"(echo "$1")", "sh", "--help"});
    EXPECT_TRUE(has_line(r.out, "--help")) << r.out;
    EXPECT_EQ(r.out.find("usage: zelmu-emu"), std::string::npos) << r.out;
}

TEST(emulator, version_is_the_projects)
{
    const finished r = run(emu_path, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "zelmu-emu" ZELMU_VERSION_LINE "\n");
}

} // namespace
