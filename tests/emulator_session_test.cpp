// SPDX-License-Identifier: MIT
// The programmer emulator's runs: what the emulated chip makes of zelmu's
// frames, and of frames and lines that are wrong; its exit status, its log,
// its flash file and its command; and as a server, until it is stopped.

#include "common.h"
#include "emulator_run.h"
#include "emulator_server.h"

#include <bit>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

namespace {

using ::PrintTo;

bool has_line_starting(const std::string &text, const std::string &start)
{
    const std::vector<std::string> all = lines(text);
    return std::any_of(all.begin(), all.end(), [&](const std::string &l) { return l.rfind(start, 0) == 0; });
}

std::vector<json> parsed(std::initializer_list<const char *> texts)
{
    std::vector<json> out;
    std::transform(texts.begin(), texts.end(), std::back_inserter(out),
                   [](const char *t) { return json::parse(t); });
    return out;
}

// The names in a folder, sorted.
std::vector<std::string> entries(const scratch &dir)
{
    std::vector<std::string> names;
    std::transform(std::filesystem::directory_iterator(dir.path("")), {}, std::back_inserter(names),
                   [](const std::filesystem::directory_entry &e) { return e.path().filename().string(); });
    std::sort(names.begin(), names.end());
    return names;
}

// An erase frame from a sender that holds the port for a moment only, so
// that its line is not judged.
constexpr const char *erase_sender =
    R"(exec 3<>{port}; stty 1200 raw -echo <&3; printf '\353\230\022' >&3; exec 3>&-)";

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
    EXPECT_EQ(a.port.rfind("/dev/pts/", 0), 0u) << a.result.out;
    std::vector<json> expected = parsed({
        R"({"event":"start","chip":"AT89C2051","flash_size":2048})",
        R"({"event":"frame","op":"erase","ok":true,"session":0,"bytes":0})",
        R"({"event":"line","session":1,"ok":true,"baud":1200,"output_processing":false,"two_stop_bits":false})",
        R"({"event":"frame","op":"write","ok":true,"session":1,"bytes":144,"last":143,"beyond":0})",
        R"({"event":"line","session":2,"ok":true,"baud":1200,"output_processing":false,"two_stop_bits":false})",
        R"({"event":"frame","op":"verify","ok":true,"session":2,"bytes":144,"mismatches":0})",
        R"({"event":"end","ok":true,"frames":3,"malformed":0,"mismatched":0,"broken":0,"lost":0,
            "wrong_lines":0,"flash_failures":0,"mixed":0,"joined":0,"cut":0,"text_images":0,"too_large":0,"line_judged":true,
            "line_not_judged":0})",
    });
    expected[0]["port"] = a.port;
    EXPECT_EQ(a.log, expected);
    EXPECT_EQ(read_file(flash), padded(first, 2048));
    // The saves left no temporary file behind.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"chip.bin", "first.bin", "log.jsonl"}));

    // The chip keeps its contents. Writing another image over it without an
    // erase can only clear bits, and the verify shows it.
    bytes second = first;
    second[16] = static_cast<unsigned char>(~first[16]);
    second[17] = 0xFF;
    second[40] = 0x00;
    const std::string second_path = dir.file("second.bin", second);
    emu_run b = emulate(dir, {"--flash", flash}, {zelmu_path, "{port}", "-w", "-v", second_path});
    EXPECT_EQ(b.result.status, 1);
    bytes kept = padded(first, 2048);
    for (std::size_t k = 0; k < second.size(); ++k)
        kept[k] &= second[k];
    EXPECT_EQ(read_file(flash), kept);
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
    ASSERT_EQ(r.events().size(), 5u);
    EXPECT_EQ(r.events()[4]["op"], "verify");
    EXPECT_EQ(r.events()[4]["ok"], false);
}

// A mismatch past the flash is at the address the chip compared, which the
// payload's byte number is not.
TEST(emulator, mismatch_beyond_the_flash_names_the_wrapped_address)
{
    scratch dir;
    bytes image = sample_image(1124);
    std::fill(image.begin() + 1024, image.end(), 0xFF); // programs nothing, verifies against the start
    const std::string path = dir.file("big.bin", image);
    emu_run r = emulate(dir, {"--chip", "1051"}, {zelmu_path, "{port}", "-e", "-w", "-v", path});

    EXPECT_EQ(r.result.status, 1);
    std::size_t differ = 0;
    for (std::size_t k = 1024; k < image.size(); ++k)
        differ += image[k - 1024] != 0xFF;
    const std::string line =
        "verify: MISMATCH at 0x0000 (payload byte 1024): flash " + hex2(image[0]) + ", sent 0xFF; " +
        std::to_string(differ) +
        " of 1124 bytes differ (100 bytes beyond the flash, compared at the wrapped addresses)";
    EXPECT_TRUE(has_line(r.result.out, line)) << r.result.out;
    ASSERT_EQ(r.events().size(), 5u);
    EXPECT_EQ(r.events()[4]["first"], 0);
    EXPECT_EQ(r.events()[4]["offset"], 1024);
}

TEST(emulator, transmission_test_arrives_whole)
{
    scratch dir;
    emu_run r = emulate(dir, {}, {zelmu_path, "{port}", "-t"});
    EXPECT_EQ(r.result.status, 0);
    EXPECT_TRUE(has_line(r.result.out, "test: 255 bytes 0x01..0xFF arrived whole"));
    EXPECT_EQ(r.events(), parsed({R"({"event":"frame","op":"test","ok":true,"session":0,"bytes":255})"}));
}

// What run mode exits with: a command that failed gives its own status,
// whatever the emulator saw; one that succeeded without sending a frame
// has done nothing a programmer could see, which is a failed run.
struct status_case {
    const char *name;
    std::vector<std::string> command;
    int status;
    std::string line; // a line of the output
};

class run_status : public testing::TestWithParam<status_case> {};

TEST_P(run_status, is_the_commands_or_the_verdicts)
{
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(16));
    std::vector<std::string> command = GetParam().command;
    std::replace(command.begin(), command.end(), std::string("IMAGE"), image);
    emu_run r = emulate(dir, {}, command);
    EXPECT_EQ(r.result.status, GetParam().status) << r.result.out << r.result.err;
    EXPECT_TRUE(has_line(r.result.out + r.result.err, GetParam().line)) << r.result.out << r.result.err;
}

constexpr const char *no_frames = "zelmu-emu: verdict FAILED: 0 frames, the command sent none";

INSTANTIATE_TEST_SUITE_P(
    emulator, run_status,
    testing::Values(
        status_case{"a_command_that_sends_nothing", {"true"}, 1, no_frames},
        // zelmu works on /dev/null, and none of it reaches the port.
        status_case{
            "zelmu_on_another_device", {zelmu_path, "/dev/null", "-e", "-w", "-v", "IMAGE"}, 1, no_frames},
        status_case{"a_failed_command", {"sh", "-c", "exit 3"}, 3, no_frames},
        status_case{"zelmu_failing",
                    {zelmu_path, "/dev/full", "-w", "IMAGE"},
                    1,
                    std::string(write_error).substr(1, std::strlen(write_error) - 2)},
        status_case{"a_command_ended_by_a_signal", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, no_frames},
        status_case{"a_command_not_found",
                    {"/nonexistent/command"},
                    127,
                    "zelmu-emu: cannot run /nonexistent/command: No such file or directory"}),
    [](const testing::TestParamInfo<status_case> &i) { return i.param.name; });

// A command that sent nothing and has no {port} in it wrote elsewhere, if
// anywhere (another emulator's pty, /dev/null): it is told to name the
// port. One that names it is not.
TEST(emulator, command_without_the_port_is_told_to_name_it)
{
    const std::string hint = "zelmu-emu: the command does not name the port: put {port} where it goes, as in "
                             "`zelmu-emu -- zelmu {port} -e -w -v fw.bin`";
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(16));
    for (const auto &[command, hinted] :
         {std::pair<std::vector<std::string>, bool>{{zelmu_path, "/dev/null", "-e", "-w", "-v", image}, true},
          {{"sh", "-c", ": {port}"}, false}}) {
        emu_run r = emulate(dir, {}, command);
        EXPECT_EQ(r.result.status, 1) << r.result.out;
        const std::vector<std::string> out = lines(r.result.out);
        std::vector<std::string> end = {no_frames};
        if (hinted)
            end.insert(end.begin(), hint);
        ASSERT_GE(out.size(), end.size()) << r.result.out;
        EXPECT_EQ(std::vector<std::string>(out.end() - static_cast<long>(end.size()), out.end()), end)
            << r.result.out;
        EXPECT_EQ(has_line(r.result.out, hint), hinted) << r.result.out;
    }
}

// The log is the emulator's: the command does not inherit it.
TEST(emulator, command_does_not_inherit_the_log)
{
    scratch dir;
    emu_run r = emulate(dir, {}, {"sh", "-c", "ls -l /proc/$$/fd"});
    ASSERT_NE(r.result.out.find("-> /dev/null"), std::string::npos)
        << "no listing of the fds: " << r.result.out;
    EXPECT_EQ(r.result.out.find(dir.path("log.jsonl")), std::string::npos) << r.result.out;
}

// A flash file that cannot be saved is a failure of its own: printed,
// logged, the frame marked and the end counting it, and no temporary file
// left behind. The quotes in the folder's name must reach the log escaped.
struct save_case {
    const char *name;
    std::string flash;  // in the scratch folder
    std::string before; // what the sender does before its erase frame
    std::string error;  // the start of the message, the flash file's path after it
};

class unsaved_flash : public testing::TestWithParam<save_case> {};

TEST_P(unsaved_flash, is_reported_logged_and_counted)
{
    scratch dir;
    const std::string flash = dir.path(GetParam().flash);
    std::filesystem::create_directories(std::filesystem::path(flash).parent_path());
    emu_run r = emulate(dir, {"--flash", flash},
                        {"sh", "-c", "cd '" + dir.path("") + "'; " + GetParam().before + erase_sender});
    const std::string error = GetParam().error + flash + ": ";

    EXPECT_EQ(r.result.status, 1) << r.result.out << r.result.err;
    EXPECT_TRUE(has_line_starting(r.result.out, "zelmu-emu: " + error)) << r.result.out;
    // Whether the line was judged depends on how long the shell took.
    const std::string verdict = "zelmu-emu: verdict FAILED: 1 frame, 1 flash file failure";
    EXPECT_TRUE(has_line(r.result.out, verdict) || has_line(r.result.out, verdict + ", line not judged"))
        << r.result.out;
    // A sender slowed past the line probe gets its line judged too; that
    // is not what this is about.
    std::vector<json> events = r.events();
    std::erase_if(events, [](const json &e) { return e["event"] == "line"; });
    ASSERT_EQ(events.size(), 2u) << r.result.out;
    EXPECT_EQ(events[0]["event"], "save");
    EXPECT_EQ(events[0]["ok"], false);
    EXPECT_EQ(events[0]["error"].get<std::string>().rfind(error, 0), 0u) << events[0];
    EXPECT_EQ(events[1], json::parse(R"({"event":"frame","op":"erase","ok":false,"session":0,"bytes":0,
                                         "problem":"unsaved"})"));
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back()["flash_failures"], 1);
    EXPECT_EQ(r.log.back()["ok"], false);
    for (const std::string &name : entries(dir))
        EXPECT_EQ(name.find("chip.bin."), std::string::npos) << "left behind: " << name;
}

INSTANTIATE_TEST_SUITE_P(emulator, unsaved_flash,
                         testing::Values(save_case{"in_a_folder_removed_meanwhile",
                                                   R"(no "such" folder/chip.bin)",
                                                   R"(rmdir 'no "such" folder'; )", "cannot write "},
                                         // The rename is the last step: the temporary file is whole
                                         // by then and must go.
                                         save_case{"with_a_folder_in_its_place", "chip.bin",
                                                   "mkdir -p chip.bin/in-the-way; ", "cannot replace "}),
                         [](const testing::TestParamInfo<save_case> &i) { return i.param.name; });

// The temporary file is made anew under a name of its own: one emulator does
// not write into another's, nor through a link lying where it is made.
TEST(emulator, flash_save_makes_its_own_temporary_file)
{
    scratch dir;
    const bytes victim = sample_image(64);
    const std::string victim_path = dir.file("victim.bin", victim);
    const std::string flash = dir.path("chip.bin");
    std::filesystem::create_symlink(victim_path, flash + ".new");
    emu_run r = emulate(dir, {"--flash", flash}, {"sh", "-c", erase_sender});

    EXPECT_EQ(r.result.status, 0) << r.result.out;
    EXPECT_EQ(read_file(victim_path), victim);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(flash)));
    EXPECT_EQ(read_file(flash), bytes(2048, 0xFF));
}

// Fork, vfork and a clone of a process with memory of its own fail as they
// do at the process limit; clone3 seems missing, so that threads (and the
// leak checker's tracer under AddressSanitizer) fall back to clone with
// CLONE_VM and still start. A seccomp filter, made before the fork.
std::vector<sock_filter> no_new_processes()
{
    constexpr unsigned low_word = std::endian::native == std::endian::big ? 4 : 0;
    std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    auto deny = [&](unsigned nr, unsigned error) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
    };
    deny(__NR_clone3, ENOSYS);
#ifdef __NR_fork
    deny(__NR_fork, EAGAIN);
#endif
#ifdef __NR_vfork
    deny(__NR_vfork, EAGAIN);
#endif
    filter.insert(filter.end(),
                  {
                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
                      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + low_word),
                      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 1, 0),
                      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
                      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                  });
    return filter;
}

// A command that cannot even be started is no run at all: it is reported,
// status 2, with no verdict.
TEST(emulator, command_without_a_process_is_an_error)
{
    scratch dir;
    constexpr int no_filter = 77;
    const std::string out = dir.path("out"), err = dir.path("err");
    std::vector<sock_filter> filter = no_new_processes();
    const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(open(out.c_str(), O_WRONLY | O_CREAT, 0600), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT, 0600), 2);
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(no_filter);
        execl(emu_path, "zelmu-emu", "--", "true", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const bytes printed = read_file(out), complaint = read_file(err);
    const std::string printed_text(printed.begin(), printed.end()), error(complaint.begin(), complaint.end());
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == no_filter)
        GTEST_SKIP() << "no seccomp filter can be set here";
    EXPECT_EQ(WEXITSTATUS(status), 2) << printed_text << error;
    EXPECT_EQ(error, "zelmu-emu: cannot run true: Resource temporarily unavailable\n");
    EXPECT_EQ(printed_text.find("verdict"), std::string::npos) << printed_text;
}

// Without a command the emulator serves until it is stopped, and names its
// port on its first line.
TEST(emulator, serves_until_stopped)
{
    served_emulator emu;
    const std::string first = emu.line();
    const std::string intro = "zelmu-emu: AT89C2051 (2048 bytes of flash) on ";
    ASSERT_EQ(first.rfind(intro, 0), 0u) << first;
    const std::string port = first.substr(intro.size(), first.size() - intro.size() - 1);

    // Each run's line is awaited before the next run: two runs back to back
    // are told apart by the close between them, which the emulator sees
    // after the fact, so a run that starts before it has read the last one's
    // bytes would be taken for part of that one.
    EXPECT_EQ(run(zelmu_path, {port, "-t"}).status, 0);
    EXPECT_EQ(emu.line(), "test: 255 bytes 0x01..0xFF arrived whole\n");
    EXPECT_EQ(run(zelmu_path, {port, "--erase"}).status, 0);
    const auto [rest, status] = emu.stop();
    EXPECT_EQ(rest, "erase: 2048 bytes erased to 0xFF\n"
                    "zelmu-emu: verdict OK: 2 frames, all well formed\n");
    EXPECT_EQ(status, 0);
}

// Opens the port as a sender that sets raw 1200 baud itself.
int raw_sender(const std::string &port)
{
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        t = working_settings(t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

bool write_all(int fd, const bytes &b)
{
    return write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
}

// An emulator that falls behind can read one sender's frame together with
// the start of the next sender's, and says that session is joined. The
// next session then begins inside the frame whose start was taken: its
// first bytes are the rest of the lost session, not a malformed frame of
// their own. Stopping the emulator makes it fall behind at a point of the
// test's choosing.
TEST(emulator, the_rest_of_a_joined_session_is_no_frame_of_its_own)
{
    served_emulator emu;
    const std::string first = emu.line();
    const std::string intro = "zelmu-emu: AT89C2051 (2048 bytes of flash) on ";
    ASSERT_EQ(first.rfind(intro, 0), 0u) << first;
    const std::string port = first.substr(intro.size(), first.size() - intro.size() - 1);

    ASSERT_EQ(kill(emu.pid(), SIGSTOP), 0);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(emu.pid()), &info, WSTOPPED | WNOWAIT);
    const int a = raw_sender(port);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(write_all(a, frame(op_erase)));
    close(a);
    const int b = raw_sender(port);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(write_all(b, {0xEB, 0x98, 0x04, 0x01, 0x02, 0x03, 0x04}));
    kill(emu.pid(), SIGCONT);
    EXPECT_EQ(emu.line(), "line: the next sender wrote before this one's bytes were read: their bytes are "
                          "joined (10 bytes, not carried out)\n");

    // The emulator has read the join, so it has B's session apart: the
    // rest of B's write, a pause, and a frame of its own.
    ASSERT_TRUE(write_all(b, {0x05, 0x06, 0x07, 0x08}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(write_all(b, frame(op_test, test_pattern())));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(b);
    const auto [rest, status] = emu.stop();
    EXPECT_EQ(rest,
              "line: 4 bytes before the first frame are the rest of the last session's, not carried out\n"
              "test: 255 bytes 0x01..0xFF arrived whole\n"
              "zelmu-emu: verdict FAILED: 1 frame, 1 session joined to the next\n");
    EXPECT_EQ(status, 1);
}

// A server that saw no frame did not fail: nothing was asked of it. Each
// of the signals the manual names stops it with its verdict.
class server_stopped : public testing::TestWithParam<int> {};

TEST_P(server_stopped, by_the_signal_with_its_verdict)
{
    served_emulator emu;
    ASSERT_EQ(emu.line().rfind("zelmu-emu: AT89C2051", 0), 0u);
    const auto [rest, status] = emu.stop(GetParam());
    EXPECT_EQ(rest, "zelmu-emu: verdict OK: 0 frames\n");
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(emulator, server_stopped, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int> &i) {
                             return std::string(sigabbrev_np(i.param));
                         });

// A server stopped while a frame came in has half a frame, which no
// programmer carries out: it says so, and its verdict fails. A header that
// announces a payload is such a frame, however long ago it came. The line
// is not judged, so that the verdict does not hang on when the peer sampled
// it.
class server_stopped_mid_frame : public testing::TestWithParam<int> {};

TEST_P(server_stopped_mid_frame, says_the_frame_was_cut_off)
{
    served_emulator emu({"--no-line-check"});
    const std::string first = emu.line();
    const std::string intro = "zelmu-emu: AT89C2051 (2048 bytes of flash) on ";
    ASSERT_EQ(first.rfind(intro, 0), 0u) << first;
    const int sender = raw_sender(first.substr(intro.size(), first.size() - intro.size() - 1));
    ASSERT_GE(sender, 0);
    ASSERT_TRUE(write_all(sender, frame(op_write)));
    const auto [rest, status] = emu.stop(GetParam());
    close(sender);
    EXPECT_EQ(rest, "write: CUT OFF, the emulator was stopped while it came in (3 bytes), not carried out\n"
                    "zelmu-emu: verdict FAILED: 1 frame, 1 cut off by the stop, line not judged\n");
    EXPECT_EQ(status, 1);
}

INSTANTIATE_TEST_SUITE_P(emulator, server_stopped_mid_frame, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int> &i) {
                             return std::string(sigabbrev_np(i.param));
                         });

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
        wrong_case{"short_header", R"(printf '\353' >&3)", "frame: MALFORMED, bad header: eb (1 byte)"},
        wrong_case{"verify_without_payload", R"(printf '\353\230\010' >&3)", "verify: MALFORMED, no payload"},
        wrong_case{"erase_with_payload", R"(printf '\353\230\022\000' >&3)",
                   "erase: MALFORMED, 1 byte after the header: 00"},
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

// An opener that writes nothing, as flock(1) holding the port for a second
// on the pty's own settings (38400 baud, output processing on), and then
// what follows it. Its session gave the programmer no byte to misread: it
// is not counted as a wrong line, and it is said where its settings were
// sampled; a wrong line with bytes still fails, and so does no frame.
struct opener_case {
    const char *name;
    std::string then; // the command after the opener, {port} and IMAGE in it
    int status;
    std::string verdict;
};

class silent_opener : public testing::TestWithParam<opener_case> {};

TEST_P(silent_opener, is_no_wrong_line)
{
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(64));
    std::string then = GetParam().then;
    if (const std::size_t at = then.find("IMAGE"); at != std::string::npos)
        then.replace(at, 5, image);
    emu_run r = emulate(dir, {}, {"sh", "-c", "flock {port} sleep 1; " + then});
    EXPECT_EQ(r.result.status, GetParam().status) << r.result.out;
    EXPECT_TRUE(has_line(r.result.out, GetParam().verdict)) << r.result.out;
    const std::vector<json> events = r.events();
    ASSERT_FALSE(events.empty()) << r.result.out;
    // The opener's session, where the peer sampled it in time: not judged,
    // and said to have sent nothing, on the pty's settings.
    if (events[0]["event"] == "line") {
        EXPECT_EQ(events[0], json::parse(R"({"event":"line","session":0,"judged":false,"bytes":0})"));
        EXPECT_TRUE(has_line(r.result.out, "line: an opener sent nothing, so its settings did no harm: 38400 "
                                           "baud, output processing on (the tty rewrites bytes)"))
            << r.result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    emulator, silent_opener,
    testing::Values(
        opener_case{"then_a_zelmu_run", std::string(zelmu_path) + " {port} -e -w -v IMAGE", 0,
                    "zelmu-emu: verdict OK: 3 frames, all well formed, every verify matched"},
        // Bytes at 9600 baud for a second: garbage to a programmer.
        opener_case{
            "then_bytes_on_a_wrong_line",
            R"(exec 3<>{port}; stty 9600 raw -echo <&3; printf '\353\230\022' >&3; sleep 1; exec 3>&-)", 1,
            "zelmu-emu: verdict FAILED: 1 frame, 1 lost, 1 wrong line settings"},
        opener_case{"alone", "true", 1, "zelmu-emu: verdict FAILED: 0 frames, the command sent none"}),
    [](const testing::TestParamInfo<opener_case> &i) { return i.param.name; });

} // namespace
