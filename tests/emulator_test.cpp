// SPDX-License-Identifier: MIT
// The programmer emulator: what the emulated chip makes of zelmu's frames,
// and of frames and lines that are wrong.

#include "common.h"

#include <csignal>
#include <cstring>
#include <sstream>
#include <sys/wait.h>

namespace {

constexpr const char *emu_path = ZELMU_EMU_PATH;

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool has_line(const std::string &text, const std::string &line)
{
    const std::vector<std::string> all = lines(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

bool has_line_starting(const std::string &text, const std::string &start)
{
    const std::vector<std::string> all = lines(text);
    return std::any_of(all.begin(), all.end(), [&](const std::string &l) { return l.rfind(start, 0) == 0; });
}

std::string hex2(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v);
    return text;
}

struct emu_run {
    run_result result;
    std::vector<std::string> log; // the JSON lines, start and end left out
};

// Runs the emulator in run mode with the given options and command.
emu_run emulate(const scratch &dir, std::vector<std::string> options, const std::vector<std::string> &command)
{
    options.insert(options.end(), {"--log", dir.path("log.jsonl"), "--"});
    options.insert(options.end(), command.begin(), command.end());
    emu_run r{run(emu_path, options), {}};
    const bytes log = read_file(dir.path("log.jsonl"));
    for (const std::string &l : lines(std::string(log.begin(), log.end())))
        if (l.find("\"event\":\"start\"") == std::string::npos &&
            l.find("\"event\":\"end\"") == std::string::npos)
            r.log.push_back(l);
    return r;
}

bytes padded(bytes image, std::size_t size)
{
    image.resize(size, 0xFF);
    return image;
}

TEST(emulator, programs_and_verifies_a_new_chip_and_keeps_it_between_runs)
{
    scratch dir;
    const std::string flash = dir.path("chip.bin");
    const bytes first = sample_image(144);
    const std::string first_path = dir.file("first.bin", first);

    emu_run a = emulate(dir, {"--flash", flash}, {zelmu_path, "{port}", "-e", "-w", "-v", first_path});
    EXPECT_EQ(a.result.status, 0) << a.result.out;
    EXPECT_TRUE(has_line(a.result.out, "erase: 2048 bytes erased to 0xFF"));
    EXPECT_TRUE(has_line(a.result.out, "write: 144 bytes programmed at 0x0000-0x008F"));
    EXPECT_TRUE(has_line(a.result.out, "verify: 144 bytes match"));
    EXPECT_TRUE(
        has_line(a.result.out, "zelmu-emu: verdict OK: 3 frames, all well formed, every verify matched"));
    EXPECT_EQ(lines(a.result.out)[0].rfind("zelmu-emu: AT89C2051 (2048 bytes of flash) on /dev/pts/", 0), 0u);
    EXPECT_EQ(
        a.log,
        (std::vector<std::string>{
            R"({"event":"frame","op":"erase","ok":true,"session":0,"bytes":0})",
            R"({"event":"line","session":1,"ok":true,"baud":1200,"parity":false,"two_stop_bits":false})",
            R"({"event":"frame","op":"write","ok":true,"session":1,"bytes":144,"last":143,"beyond":0})",
            R"({"event":"line","session":2,"ok":true,"baud":1200,"parity":false,"two_stop_bits":false})",
            R"({"event":"frame","op":"verify","ok":true,"session":2,"bytes":144,"mismatches":0})",
        }));
    EXPECT_EQ(read_file(flash), padded(first, 2048));
    EXPECT_FALSE(std::filesystem::exists(flash + ".new"));

    // The chip keeps its contents. Writing another image over it without an
    // erase can only clear bits, and the verify shows it.
    bytes second = first;
    second[16] = static_cast<unsigned char>(~first[16]);
    second[17] = 0xFF;
    second[40] = 0x00;
    const std::string second_path = dir.file("second.bin", second);
    emu_run b = emulate(dir, {"--flash", flash}, {zelmu_path, "{port}", "-w", "-v", second_path});
    EXPECT_EQ(b.result.status, 1);
    bytes expected = padded(first, 2048);
    for (std::size_t k = 0; k < second.size(); ++k)
        expected[k] &= second[k];
    EXPECT_EQ(read_file(flash), expected);
    const std::string mismatch = "verify: MISMATCH at 0x0010: flash " + hex2(first[16] & second[16]) +
                                 ", sent " + hex2(second[16]) + "; 2 of 144 bytes differ";
    EXPECT_TRUE(has_line(b.result.out, mismatch)) << b.result.out;
    EXPECT_TRUE(has_line(b.result.out, "zelmu-emu: verdict FAILED: 2 frames, 1 verify mismatched"));
}

// An AT89C1051 holds 1024 bytes: the address counter wraps and the rest
// of the image is programmed over the start.
TEST(emulator, image_larger_than_the_chip_wraps_and_fails_verify)
{
    scratch dir;
    const std::string flash = dir.path("chip.bin");
    bytes image = sample_image(1500);
    for (std::size_t k = 1024; k < image.size(); ++k)
        image[k] = static_cast<unsigned char>(~image[k]); // unlike what it lands on
    const std::string path = dir.file("big.bin", image);
    emu_run r =
        emulate(dir, {"--chip", "1051", "--flash", flash}, {zelmu_path, "{port}", "-e", "-w", "-v", path});

    EXPECT_EQ(r.result.status, 1);
    EXPECT_TRUE(has_line(r.result.out,
                         "write: 1500 bytes programmed at 0x0000-0x03FF; 476 bytes beyond the "
                         "1024-byte flash: the address counter wrapped to 0x0000 and programmed "
                         "them over the start"))
        << r.result.out;
    bytes expected(image.begin(), image.begin() + 1024);
    for (std::size_t k = 1024; k < image.size(); ++k)
        expected[k - 1024] &= image[k];
    EXPECT_EQ(read_file(flash), expected);
    ASSERT_EQ(r.log.size(), 5u);
    EXPECT_NE(r.log[4].find(R"("op":"verify","ok":false)"), std::string::npos) << r.log[4];
}

TEST(emulator, transmission_test_arrives_whole)
{
    scratch dir;
    emu_run r = emulate(dir, {}, {zelmu_path, "{port}", "-t"});
    EXPECT_EQ(r.result.status, 0);
    EXPECT_TRUE(has_line(r.result.out, "test: 255 bytes 0x01..0xFF arrived whole"));
    EXPECT_EQ(r.log, (std::vector<std::string>{
                         R"({"event":"frame","op":"test","ok":true,"session":0,"bytes":255})"}));
}

// A command that fails gives its own status, whatever the emulator saw.
TEST(emulator, failing_command_gives_its_status)
{
    scratch dir;
    const std::string path = dir.file("fw.bin", sample_image(16));
    emu_run r = emulate(dir, {}, {zelmu_path, "/dev/full", "-w", path});
    EXPECT_EQ(r.result.status, 1);
    EXPECT_TRUE(has_line(r.result.out, " Error on writing to serial device!"));
    EXPECT_TRUE(has_line(r.result.out, "zelmu-emu: verdict OK: 0 frames"));
}

// Without a command the emulator serves until it is stopped, and names its
// port on its first line.
TEST(emulator, serves_until_stopped)
{
    scratch dir;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(emu_path, "zelmu-emu", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE *from_emu = fdopen(out[0], "r");
    char first[256] = "";
    ASSERT_NE(fgets(first, sizeof first, from_emu), nullptr);
    const std::string intro = "zelmu-emu: AT89C2051 (2048 bytes of flash) on ";
    ASSERT_EQ(std::string(first).rfind(intro, 0), 0u) << first;
    const std::string port = std::string(first).substr(intro.size(), std::strlen(first) - intro.size() - 1);

    // Each run's line is awaited before the next run: two runs back to back
    // are told apart by the close between them, which the emulator sees
    // after the fact, so a run that starts before it has read the last one's
    // bytes would be taken for part of that one.
    char line[256] = "";
    EXPECT_EQ(run(zelmu_path, {port, "-t"}).status, 0);
    ASSERT_NE(fgets(line, sizeof line, from_emu), nullptr);
    EXPECT_STREQ(line, "test: 255 bytes 0x01..0xFF arrived whole\n");
    EXPECT_EQ(run(zelmu_path, {port, "--erase"}).status, 0);
    kill(pid, SIGTERM);
    std::string rest;
    for (int c; (c = fgetc(from_emu)) != EOF;)
        rest += static_cast<char>(c);
    fclose(from_emu);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(rest, "erase: 2048 bytes erased to 0xFF\n"
                    "zelmu-emu: verdict OK: 2 frames, all well formed, every verify matched\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The header and the payload are two writes; a pause between them does not
// end the frame, a pause after the payload does (after the chip is done).
TEST(emulator, payload_after_a_pause_belongs_to_its_header)
{
    scratch dir;
    emu_run r = emulate(dir, {}, {"sh", "-c", R"(exec 3<>{port}; stty 1200 raw -echo <&3;
        printf '\353\230\004' >&3; sleep 0.3; printf '\001\002' >&3; sleep 0.7; printf '\353\230\022' >&3;
        exec 3>&-)"});
    EXPECT_EQ(r.result.status, 0) << r.result.out;
    EXPECT_TRUE(has_line(r.result.out, "write: 2 bytes programmed at 0x0000-0x0001")) << r.result.out;
    EXPECT_TRUE(has_line(r.result.out, "erase: 2048 bytes erased to 0xFF")) << r.result.out;
}

// Senders other than zelmu: a shell that opens the port once, sets it up
// with stty and writes raw bytes. Octal escapes are printf's.
struct wrong_case {
    const char *name;
    std::string script; // after the port is open on fd 3
    std::string report; // how the line the emulator prints for it begins
};

class wrong_input : public testing::TestWithParam<wrong_case> {};

TEST_P(wrong_input, is_reported_and_fails_the_verdict)
{
    scratch dir;
    const std::string sender =
        "exec 3<>{port}; stty 1200 raw -echo <&3; " + GetParam().script + "; exec 3>&-";
    emu_run r = emulate(dir, {}, {"sh", "-c", sender});
    EXPECT_EQ(r.result.status, 1) << r.result.out;
    EXPECT_TRUE(has_line_starting(r.result.out, GetParam().report)) << r.result.out;
    EXPECT_NE(r.result.out.find("zelmu-emu: verdict FAILED"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    emulator, wrong_input,
    testing::Values(
        wrong_case{"bad_header", R"(printf '\353\231\022' >&3)",
                   "frame: MALFORMED, bad header: eb 99 12 (3 bytes)"},
        wrong_case{"unknown_opcode", R"(printf '\353\230\077\001' >&3)",
                   "frame: MALFORMED, unknown opcode: eb 98 3f 01 (4 bytes)"},
        wrong_case{"short_header", R"(printf '\353' >&3)", "frame: MALFORMED, bad header: eb (1 bytes)"},
        wrong_case{"verify_without_payload", R"(printf '\353\230\010' >&3)", "verify: MALFORMED, no payload"},
        wrong_case{"erase_with_payload", R"(printf '\353\230\022\000' >&3)",
                   "erase: MALFORMED, 1 bytes after the header: 00"},
        wrong_case{"broken_test_pattern", R"(printf '\353\230\200\001\002\004' >&3)",
                   "test: BROKEN at byte 2: expected 0x03, got 0x04; 3 of 255 bytes arrived"},
        // An idle gap ends the erase frame; the write comes before the chip
        // is done.
        wrong_case{"frame_while_busy",
                   R"(printf '\353\230\022' >&3; sleep 0.2; printf '\353\230\004\001' >&3)",
                   "write: LOST, it came 0."},
        // The line stands at 9600 baud for a second: the frame is garbage.
        wrong_case{"wrong_speed", R"(stty 9600 <&3; printf '\353\230\022' >&3; sleep 1)",
                   "line: WRONG settings, 9600 baud; the programmer listens at 1200 baud 8N1"},
        wrong_case{"output_processing", R"(stty opost <&3; printf '\353\230\022' >&3; sleep 1)",
                   "line: WRONG settings, output processing on (the tty rewrites bytes); the programmer "
                   "listens at 1200 baud 8N1"}),
    [](const testing::TestParamInfo<wrong_case> &i) { return i.param.name; });

} // namespace
