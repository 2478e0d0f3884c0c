// SPDX-License-Identifier: MIT
// The programmer emulator: what the emulated chip makes of zelmu's frames,
// and of frames and lines that are wrong; its log, its flash file, its
// command line and its command.

#include "common.h"
#include "emulator_server.h"

#include <nlohmann/json.hpp>

#include <bit>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <numeric>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

namespace {

using nlohmann::json;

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

// A table's case prints as its name.
template <class T>
requires requires(const T &c)
{
    c.name;
}
void PrintTo(const T &c, std::ostream *os)
{
    *os << c.name;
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
emu_run emulate(const scratch &dir, std::vector<std::string> options, const std::vector<std::string> &command)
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

bytes padded(bytes image, std::size_t size)
{
    image.resize(size, 0xFF);
    return image;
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

// --- what the verdict says ----------------------------------------------------

// What the emulator printed after its first line, the port's.
std::vector<std::string> after_start(const std::string &out)
{
    std::vector<std::string> all = lines(out);
    if (!all.empty())
        all.erase(all.begin());
    return all;
}

// A shell sender, each row's script run with the port open on fd 3 and set
// to 1200 baud raw, in the scratch folder where in.bin holds the row's bytes;
// everything the emulator prints after its first line, exactly.
struct wording_case {
    const char *name;
    std::string script;
    bytes in; // in.bin
    std::vector<std::string> out;
    int status;
};

class verdict_wording : public testing::TestWithParam<wording_case> {};

TEST_P(verdict_wording, says_what_was_judged)
{
    scratch dir;
    dir.file("in.bin", GetParam().in);
    const std::string sender = "cd '" + dir.path("") + "'; exec 3<>{port}; stty 1200 raw -echo <&3; " +
                               GetParam().script + "; exec 3>&-";
    emu_run r = emulate(dir, {}, {"sh", "-c", sender});
    EXPECT_EQ(after_start(r.result.out), GetParam().out) << r.result.out;
    EXPECT_EQ(r.result.status, GetParam().status) << r.result.out;
}

bytes test_frame_with(std::initializer_list<unsigned char> extra)
{
    bytes b = frame(op_test, test_pattern());
    b.insert(b.end(), extra);
    return b;
}

constexpr const char *write_1 = R"(printf '\353\230\004\001' >&3)";
// The chip is busy for half a second after a write.
constexpr const char *pause = "; sleep 0.7; ";

INSTANTIATE_TEST_SUITE_P(
    emulator, verdict_wording,
    testing::Values(
        // A sender that closes at once is never judged, and the verdict says so.
        wording_case{"short_session_line_not_judged",
                     R"(printf '\353\230\022' >&3)",
                     {},
                     {"erase: 2048 bytes erased to 0xFF",
                      "zelmu-emu: verdict OK: 1 frame, all well formed, line not judged"},
                     0},
        wording_case{"one_byte_written_no_verify",
                     write_1,
                     {},
                     {"write: 1 byte programmed at 0x0000-0x0000",
                      "zelmu-emu: verdict OK: 1 frame, all well formed, line not judged"},
                     0},
        // Long enough for the line probe: the line is judged, and right.
        wording_case{"one_byte_verified",
                     write_1 + std::string(pause) + R"(printf '\353\230\010\001' >&3)",
                     {},
                     {"write: 1 byte programmed at 0x0000-0x0000", "verify: 1 byte matches",
                      "zelmu-emu: verdict OK: 2 frames, all well formed, every verify matched"},
                     0},
        wording_case{"one_byte_mismatched",
                     write_1 + std::string(pause) + R"(printf '\353\230\010\002' >&3)",
                     {},
                     {"write: 1 byte programmed at 0x0000-0x0000",
                      "verify: MISMATCH at 0x0000: flash 0x01, sent 0x02; 1 of 1 byte differs",
                      "zelmu-emu: verdict FAILED: 2 frames, 1 verify mismatched"},
                     1},
        wording_case{"test_one_byte_too_long",
                     "cat in.bin >&3",
                     test_frame_with({0x01}),
                     {"test: BROKEN after byte 255; 256 bytes, one more than the pattern",
                      "zelmu-emu: verdict FAILED: 1 frame, 1 test broken, line not judged"},
                     1},
        wording_case{"test_two_bytes_too_long",
                     "cat in.bin >&3",
                     test_frame_with({0x01, 0x02}),
                     {"test: BROKEN after byte 255; 257 bytes, 2 more than the pattern",
                      "zelmu-emu: verdict FAILED: 1 frame, 1 test broken, line not judged"},
                     1},
        wording_case{"test_one_byte",
                     R"(printf '\353\230\200\001' >&3)",
                     {},
                     {"test: BROKEN after byte 1; 1 of 255 bytes arrived",
                      "zelmu-emu: verdict FAILED: 1 frame, 1 test broken, line not judged"},
                     1},
        // A second sender opens the port while the first holds it, and both
        // write: neither frame is carried out, and the line says why.
        wording_case{
            "two_senders_mixed",
            R"(sleep 0.1; exec 4<>{port}; printf '\353\230\022' >&3; printf '\353\230\004\000' >&4;
                        exec 3>&-; sleep 0.1; exec 4>&-)",
            {},
            {"line: two senders on the line at once: their bytes are mixed (7 bytes, not carried out)",
             "zelmu-emu: verdict FAILED: 0 frames, 1 session with two senders at once"},
            1},
        // One that opens and closes without writing, as a second zelmu
        // that finds the port locked, mixes nothing in; its close and the
        // sender's come as one event.
        wording_case{"bystander_without_bytes",
                     R"(printf '\353\230\022' >&3; exec 4<>{port}; exec 4>&-)",
                     {},
                     {"erase: 2048 bytes erased to 0xFF",
                      "zelmu-emu: verdict OK: 1 frame, all well formed, line not judged"},
                     0}),
    [](const testing::TestParamInfo<wording_case> &i) { return i.param.name; });

// Hex files as a first build writes them: 16 data bytes a record.
std::string intel_hex(const bytes &data)
{
    std::string text;
    auto record = [&](unsigned type, std::size_t address, const bytes &part) {
        bytes b = {static_cast<unsigned char>(part.size()), static_cast<unsigned char>(address >> 8),
                   static_cast<unsigned char>(address), static_cast<unsigned char>(type)};
        b.insert(b.end(), part.begin(), part.end());
        const unsigned sum = std::accumulate(b.begin(), b.end(), 0U);
        b.push_back(static_cast<unsigned char>(-sum));
        text += ":";
        for (unsigned char c : b)
            text += hex2(c).substr(2);
        text += "\r\n";
    };
    for (std::size_t at = 0; at < data.size(); at += 16)
        record(0, at,
               bytes(data.begin() + static_cast<long>(at),
                     data.begin() + static_cast<long>(std::min(data.size(), at + 16))));
    record(1, 0, {});
    return text;
}

std::string s_records(const bytes &data)
{
    std::string text;
    auto record = [&](char type, std::size_t address, const bytes &part) {
        bytes b = {static_cast<unsigned char>(part.size() + 3), static_cast<unsigned char>(address >> 8),
                   static_cast<unsigned char>(address)};
        b.insert(b.end(), part.begin(), part.end());
        const unsigned sum = std::accumulate(b.begin(), b.end(), 0U);
        b.push_back(static_cast<unsigned char>(~sum));
        text += std::string("S") + type;
        for (unsigned char c : b)
            text += hex2(c).substr(2);
        text += "\n";
    };
    for (std::size_t at = 0; at < data.size(); at += 16)
        record('1', at,
               bytes(data.begin() + static_cast<long>(at),
                     data.begin() + static_cast<long>(std::min(data.size(), at + 16))));
    record('9', 0, {});
    return text;
}

bytes text_bytes(const std::string &t)
{
    return bytes(t.begin(), t.end());
}

// The advice before the verdict, for the images a first build gets wrong.
constexpr const char *hex_advice = "zelmu-emu: the image is Intel HEX text, not a raw image: convert it with "
                                   "`objcopy -I ihex -O binary --gap-fill 0xFF` or `makebin -s SIZE`";
constexpr const char *srec_advice =
    "zelmu-emu: the image is Motorola S-record text, not a raw image: convert it "
    "with `objcopy -I srec -O binary --gap-fill 0xFF`";
constexpr const char *text_advice =
    "zelmu-emu: the image is text, not a raw binary firmware: program the binary image that the build makes";

// The images a first build gets wrong, sent by zelmu as they are: each
// verifies where it fits, since zelmu sends the same bytes again, and still
// the run fails and says what to do. The size is blamed only for a raw
// image, never for text.
struct image_case {
    const char *name;
    const char *chip;
    bytes image;
    std::vector<std::string> says; // lines of the output
};

class beginners_image : public testing::TestWithParam<image_case> {};

TEST_P(beginners_image, fails_the_verdict_and_says_how_to_mend_it)
{
    scratch dir;
    const std::string path = dir.file("fw.img", GetParam().image);
    emu_run r = emulate(dir, {"--chip", GetParam().chip}, {zelmu_path, "{port}", "-e", "-w", "-v", path});
    EXPECT_EQ(r.result.status, GetParam().says.empty() ? 0 : 1) << r.result.out;
    for (const std::string &line : GetParam().says)
        EXPECT_TRUE(has_line(r.result.out, line)) << line << "\nin:\n" << r.result.out;
    if (GetParam().says.empty()) {
        EXPECT_TRUE(
            has_line(r.result.out, "zelmu-emu: verdict OK: 3 frames, all well formed, every verify matched"))
            << r.result.out;
    }
    const auto blames_size = [](const std::string &l) {
        return l.find("larger than the") != std::string::npos;
    };
    EXPECT_EQ(std::any_of(GetParam().says.begin(), GetParam().says.end(), blames_size),
              std::ranges::any_of(lines(r.result.out), blames_size))
        << r.result.out;
}

// A checksum off by one: text that only looks like a hex file.
std::string broken_checksum(std::string text)
{
    text[text.find('\r') - 1] ^= 1;
    return text;
}

// Text that is no record format: a C source, as a first build might pick
// for the firmware, repeated to size.
bytes c_source(std::size_t size)
{
    const std::string line = "#include <8051.h>\n\nvoid main(void)\n{\n    for (;;)\n        P1 = ~P1;\n}\n";
    std::string text;
    while (text.size() < size)
        text += line;
    text.resize(size);
    return text_bytes(text);
}

// The same 76 bytes twice: past the 1024 bytes of flash the address counter
// wraps and programs the start with what it holds already, so the verify
// matches.
bytes wrapping_image()
{
    bytes b = padded(sample_image(76), 1024);
    const bytes start(b.begin(), b.begin() + 76);
    b.insert(b.end(), start.begin(), start.end());
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    emulator, beginners_image,
    testing::Values(
        image_case{"intel_hex",
                   "2051",
                   text_bytes(intel_hex(sample_image(40))),
                   {hex_advice, "zelmu-emu: verdict FAILED: 3 frames, 1 write of Intel HEX text"}},
        image_case{"s_records",
                   "2051",
                   text_bytes(s_records(sample_image(40))),
                   {srec_advice, "zelmu-emu: verdict FAILED: 3 frames, 1 write of S-record text"}},
        // Text that only looks like a hex file is still no firmware.
        image_case{"hex_with_a_wrong_checksum_is_text",
                   "2051",
                   text_bytes(broken_checksum(intel_hex(sample_image(40)))),
                   {text_advice, "zelmu-emu: verdict FAILED: 3 frames, 1 write of text"}},
        image_case{"c_source_is_text",
                   "2051",
                   c_source(300),
                   {text_advice, "zelmu-emu: verdict FAILED: 3 frames, 1 write of text"}},
        image_case{
            "text_larger_than_the_chip_is_text",
            "1051",
            c_source(3000),
            {text_advice, "zelmu-emu: verdict FAILED: 3 frames, 1 verify mismatched, 1 write of text"}},
        // Printable, but fewer than the 64 bytes that are told from an image.
        image_case{"a_few_printable_bytes_are_an_image", "2051", c_source(63), {}},
        image_case{"the_echo_firmware", "2051", read_file(ECHO_SHIPPED_IMAGE), {}},
        image_case{
            "wrapped_past_the_end",
            "1051",
            wrapping_image(),
            {"write: 1100 bytes programmed at 0x0000-0x03FF; 76 bytes beyond the 1024-byte flash: the "
             "address counter wrapped to 0x0000 and programmed them over the start",
             "verify: 1100 bytes match (76 bytes beyond the flash, compared at the wrapped addresses)",
             "zelmu-emu: the image is 1100 bytes, larger than the 1024-byte flash of an AT89C1051: build "
             "it to fit, such as with `makebin -s 1024`",
             "zelmu-emu: verdict FAILED: 3 frames, 1 write past the chip's end"}},
        // The image's pattern repeats every 256 bytes, so the wrap verifies.
        image_case{
            "raw_larger_than_the_chip",
            "2051",
            sample_image(3000),
            {"zelmu-emu: the image is 3000 bytes, larger than the 2048-byte flash of an AT89C2051: build "
             "it to fit, such as with `makebin -s 2048`",
             "zelmu-emu: verdict FAILED: 3 frames, 1 write past the chip's end"}},
        image_case{"as_large_as_the_chip", "1051", sample_image(1024), {}}),
    [](const testing::TestParamInfo<image_case> &i) { return i.param.name; });

// A hex file of a firmware over some 1.45 KB is longer than the 4096 bytes
// zelmu reads, and what it sends ends inside a record: still text of its
// format, on every chip, and never blamed on the size (the chips that a
// 4096-byte image wraps on also fail its verify). The files are objcopy's,
// as a build makes them.
struct cut_case {
    const char *format; // objcopy's output format
    std::size_t firmware;
    const char *chip;
};

void PrintTo(const cut_case &c, std::ostream *os)
{
    *os << c.format << "_" << c.firmware << "_on_" << c.chip;
}

class cut_record_text : public testing::TestWithParam<cut_case> {};

TEST_P(cut_record_text, is_named_as_its_format)
{
    const std::string objcopy = on_path("objcopy");
    if (objcopy.empty())
        GTEST_SKIP() << "objcopy (binutils) is not installed";
    const cut_case c = GetParam();
    scratch dir;
    const std::string firmware = dir.file("fw.bin", sample_image(c.firmware)), text = dir.path("fw.txt");
    ASSERT_EQ(run(objcopy, {"-I", "binary", "-O", c.format, firmware, text}).status, 0);
    const bytes file = read_file(text);
    ASSERT_GT(file.size(), 4096u);
    ASSERT_NE(file[4095], '\n') << "the cut must fall inside a record";

    emu_run r = emulate(dir, {"--chip", c.chip}, {zelmu_path, "{port}", "-e", "-w", "-v", text});
    EXPECT_EQ(r.result.status, 1) << r.result.out;
    EXPECT_NE(r.result.out.find(file_lines(text, 4096)), std::string::npos) << r.result.out;
    const bool ihex = std::string(c.format) == "ihex";
    const bool wraps = std::string(c.chip) != "4051"; // less flash than the 4096 bytes sent
    const std::vector<std::string> out = lines(r.result.out);
    ASSERT_GE(out.size(), 2u) << r.result.out;
    EXPECT_EQ(
        std::vector<std::string>(out.end() - 2, out.end()),
        (std::vector<std::string>{ihex ? hex_advice : srec_advice,
                                  std::string("zelmu-emu: verdict FAILED: 3 frames, ") +
                                      (wraps ? "1 verify mismatched, " : "") +
                                      (ihex ? "1 write of Intel HEX text" : "1 write of S-record text")}))
        << r.result.out;
    EXPECT_EQ(r.result.out.find("larger than the"), std::string::npos) << r.result.out;
}

INSTANTIATE_TEST_SUITE_P(emulator, cut_record_text,
                         testing::Values(cut_case{"ihex", 1500, "1051"}, cut_case{"ihex", 1500, "2051"},
                                         cut_case{"ihex", 1500, "4051"}, cut_case{"ihex", 3000, "1051"},
                                         cut_case{"ihex", 3000, "2051"}, cut_case{"ihex", 3000, "4051"},
                                         cut_case{"srec", 1500, "1051"}, cut_case{"srec", 1500, "2051"},
                                         cut_case{"srec", 1500, "4051"}, cut_case{"srec", 3000, "1051"},
                                         cut_case{"srec", 3000, "2051"}, cut_case{"srec", 3000, "4051"}),
                         [](const testing::TestParamInfo<cut_case> &i) {
                             return std::string(i.param.format) + "_" + std::to_string(i.param.firmware) +
                                    "_on_" + i.param.chip;
                         });

// --- the command line -------------------------------------------------------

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
