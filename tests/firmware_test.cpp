// SPDX-License-Identifier: MIT
// The example firmware, end to end without hardware: zelmu programs it into
// the emulated AT89C2051, and the 8051 simulator s51 runs what the chip's
// flash then holds.

#include "common.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>

namespace {

constexpr const char *shipped_image = ECHO_SHIPPED_IMAGE;
constexpr const char *built_image = ECHO_BUILT_IMAGE;

// Runs s51 on the Intel HEX file with the UART reading input and writing
// to output, until output holds want bytes or 150 s have passed: s51 takes
// about 6 s of CPU for the echo, and on two cores busy with the rest of
// the suite it gets a quarter of one, or less. s51 runs until told to stop
// and exits 0 whatever happened, so what counts is what the simulated UART
// wrote.
bytes simulate(const std::string &s51, const std::string &hex, const std::string &input,
               const std::string &output, std::size_t want)
{
    int commands[2];
    EXPECT_EQ(pipe(commands), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(commands[0], 0);
        close(commands[1]);
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        const std::string serial = "in=" + input + ",out=" + output;
        execl(s51.c_str(), "s51", "-t", "C51", "-X", "11.0592M", "-S", serial.c_str(), "-g", hex.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(commands[0]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (read_file(output).size() < want && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const char stop[] = "stop\nquit\n";
    EXPECT_EQ(write(commands[1], stop, sizeof stop - 1), static_cast<ssize_t>(sizeof stop - 1));
    close(commands[1]);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return read_file(output);
}

TEST(firmware, programmed_chip_runs_the_echo)
{
    const std::string s51 = on_path("s51"), objcopy = on_path("objcopy");
    if (s51.empty() || objcopy.empty())
        GTEST_SKIP() << "s51 (Debian's sdcc-ucsim) or objcopy (binutils) is not installed";

    scratch dir;
    const std::string flash = dir.path("chip.bin");
    finished r =
        run(ZELMU_EMU_PATH, {"--flash", flash, "--", zelmu_path, "{port}", "-e", "-w", "-v", shipped_image});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("verify: 2048 bytes match"), std::string::npos) << r.out;

    // The flash holds the image, padded with erased cells.
    bytes expected = read_file(shipped_image);
    ASSERT_FALSE(expected.empty());
    expected.resize(2048, 0xFF);
    ASSERT_EQ(read_file(flash), expected);

    // s51 reads Intel HEX only.
    const std::string hex = dir.path("chip.hex");
    ASSERT_EQ(run(objcopy, {"-I", "binary", "-O", "ihex", flash, hex}).status, 0);
    const std::string question = "hello, chip 2051!";
    dir.file("in.txt", bytes(question.begin(), question.end()));
    const bytes answer = simulate(s51, hex, dir.path("in.txt"), dir.path("out.txt"), question.size());
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "HELLO, CHIP 2051!");
}

// The shipped image is what the source builds to, where SDCC is at hand.
TEST(firmware, shipped_image_is_built_from_the_source)
{
    if (*built_image == '\0')
        GTEST_SKIP() << "sdcc or makebin is not installed: the image was not rebuilt";
    EXPECT_EQ(read_file(built_image), read_file(shipped_image))
        << "the shipped examples/echo/echo.bin is out of date: run cmake --build build --target "
           "firmware-update";
}

} // namespace
