// SPDX-License-Identifier: MIT
// The emulator under a storm of openers: a full run of zelmu while loops
// keep starting `zelmu -t` on the same port, first one loop, then six. zelmu
// locks the port, so the runs that find it taken give up after their open;
// their opens and closes come between and around the other run's, many of
// them too close together for the kernel to report each one apart.
//
// What must hold whatever the openers do: every frame a zelmu sent has its
// line (none vanish), no fault is made up (no lost frame, wrong line or
// mixed bytes, since no two zelmu ever write at once), the emulator costs
// no CPU while the port stays closed, and a run after the storm, on its
// own, is served at once.

#include "common.h"
#include "emulator_server.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <poll.h>
#include <sys/wait.h>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The CPU time a process has used so far, user and system, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The name in parentheses may hold spaces; the fields after it are
    // state, ppid, ... with utime and stime the 12th and 13th.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int k = 1; k <= 13 && fields >> field; ++k)
        if (k >= 12)
            ticks += std::stol(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The frames a zelmu run sent, by the lines it prints before each frame:
// it prints them only once the port is open.
std::map<std::string, int> frames_sent(const std::string &out)
{
    std::map<std::string, int> sent_by_op;
    for (const auto &[label, op] : {std::pair<const char *, const char *>{"   transmission test...", "test"},
                                    {"   erasing...", "erase"},
                                    {"   writing...", "write"},
                                    {"   verifying...", "verify"}})
        if (out.find(std::string("\n") + label + "\n") != std::string::npos)
            ++sent_by_op[op];
    return sent_by_op;
}

// Loops that keep running `zelmu PORT -t`, a short pause between runs, and
// tally the frames their runs sent.
class test_loops {
  public:
    test_loops(const std::string &port, int count)
    {
        for (int k = 0; k < count; ++k)
            threads_.emplace_back([this, port] {
                while (!stop_) {
                    const finished r = run(zelmu_path, {port, "-t"});
                    add(frames_sent(r.out));
                    std::this_thread::sleep_for(20ms);
                }
            });
    }
    ~test_loops() { join(); }
    test_loops(const test_loops &) = delete;
    test_loops &operator=(const test_loops &) = delete;

    void join()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
    }
    void add(const std::map<std::string, int> &frames)
    {
        std::lock_guard lock(mutex_);
        for (const auto &[op, n] : frames)
            sent_[op] += n;
    }
    std::map<std::string, int> sent()
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }

  private:
    std::atomic<bool> stop_ = false;
    std::mutex mutex_;
    std::map<std::string, int> sent_;
    std::vector<std::thread> threads_;
};

std::size_t count_starting(const std::vector<std::string> &lines, const std::string &start)
{
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(start, 0) == 0; }));
}

TEST(emulator_storm, every_frame_is_told_nothing_is_made_up_and_idle_costs_nothing)
{
    scratch dir;
    const std::string log_path = dir.path("log.jsonl");
    const std::string image = dir.file("fw.bin", sample_image(300));
    served_emulator emu({"--chip", "4051", "--log", log_path});
    std::string first;
    ASSERT_TRUE(emu.next_line(first, 5s)) << "the emulator did not start";
    const std::string intro = "zelmu-emu: AT89C4051 (4096 bytes of flash) on ";
    ASSERT_EQ(first.rfind(intro, 0), 0u) << first;
    const std::string port = first.substr(intro.size());

    const auto started = std::chrono::steady_clock::now();
    std::map<std::string, int> sent_by_op;
    int full_runs = 0, full_runs_ok = 0;
    for (const auto &[loops, runs] : {std::pair{1, 2}, std::pair{6, 2}}) {
        test_loops storm(port, loops);
        for (int k = 0; k < runs; ++k) {
            const finished r = run(zelmu_path, {port, "-e", "-w", "-v", image});
            storm.add(frames_sent(r.out));
            ++full_runs;
            full_runs_ok += r.status == 0;
        }
        storm.join();
        for (const auto &[op, n] : storm.sent())
            sent_by_op[op] += n;
    }
    const double storm_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("storm: %.1f s, %d of %d full runs whole, %d tests sent\n", storm_seconds, full_runs_ok,
                full_runs, sent_by_op["test"]);

    // The port is closed now: once the last sessions are told, the emulator
    // sleeps. A spinning one burns a core.
    std::this_thread::sleep_for(1500ms);
    const double before_idle = cpu_seconds(emu.pid());
    std::this_thread::sleep_for(2s);
    const double idle = cpu_seconds(emu.pid()) - before_idle;
    std::printf("emulator CPU: %.2f s in the storm, %.2f s in 2 s idle\n", before_idle, idle);
    EXPECT_GE(before_idle, 0);
    EXPECT_LT(idle, 0.1) << "CPU seconds used in 2 s with the port closed";
    EXPECT_LT(before_idle, 0.2 * storm_seconds) << "CPU seconds used in a storm of " << storm_seconds << " s";

    // A run on its own after the storm is served as soon as it has closed
    // the port: the line comes within the lag the emulator allows its
    // events, and well before the server is stopped.
    const finished alone = run(zelmu_path, {port, "-e"});
    EXPECT_EQ(alone.status, 0) << alone.out;
    sent_by_op["erase"] += frames_sent(alone.out)["erase"];
    EXPECT_TRUE(emu.await("erase: 4096 bytes erased to 0xFF", 3s)) << "the run alone was not served";
    const int status = emu.stop().second;

    // Every frame sent has its line, and every line is a frame's: none
    // vanished, none mixed, none judged wrong. A test frame can be lost
    // for real: when a full run's reopen in a settle found the port taken
    // by a test, that test came while the chip was still busy erasing. On
    // a loaded machine the emulator can be so late that a sender has opened
    // and written before the last one's bytes were read; it says so, and
    // the frames in them are not carried out.
    const std::vector<std::string> &out = emu.lines();
    std::vector<json> frames, joined, rests;
    json end;
    std::ifstream log(log_path);
    for (std::string line; std::getline(log, line);) {
        json e = json::parse(line, nullptr, false);
        ASSERT_TRUE(e.is_object()) << line;
        if (e["event"] == "frame")
            frames.push_back(e);
        else if (e["event"] == "joined")
            joined.push_back(e);
        else if (e["event"] == "rest")
            rests.push_back(e);
        else if (e["event"] != "line")
            end = e;
        EXPECT_NE(e["event"], "mixed") << "zelmu locks the port: no two write at once";
    }
    ASSERT_EQ(end["event"], "end");
    const std::size_t busy = full_runs_ok < full_runs ? count_starting(out, "test: LOST, it came 0.") : 0;
    EXPECT_EQ(end["lost"], busy) << end;
    for (const char *fault : {"malformed", "mismatched", "broken", "wrong_lines"})
        EXPECT_EQ(end[fault], 0) << fault << " in " << end;
    EXPECT_EQ(end["mixed"], 0) << end;
    EXPECT_EQ(end["joined"], joined.size()) << end;
    EXPECT_EQ(status, end["ok"] ? 0 : 1);

    // The bytes: all those sent, each in a frame's line, a joined one, or
    // the rest of a joined one at the start of the next session.
    const auto add = [](std::size_t header) {
        return
            [header](std::size_t sum, const json &e) { return sum + header + e["bytes"].get<std::size_t>(); };
    };
    const std::size_t told =
        std::accumulate(frames.begin(), frames.end(), std::size_t{0}, add(wire::header_size)) +
        std::accumulate(joined.begin(), joined.end(), std::size_t{0}, add(0)) +
        std::accumulate(rests.begin(), rests.end(), std::size_t{0}, add(0));
    const auto n = [&](const char *op) { return static_cast<std::size_t>(sent_by_op[op]); };
    EXPECT_EQ(told, n("test") * 258 + n("erase") * 3 + (n("write") + n("verify")) * 303);
    if (joined.empty()) {
        EXPECT_EQ(count_starting(out, "test: "), n("test"));
        EXPECT_EQ(count_starting(out, "test: 255 bytes 0x01..0xFF arrived whole"), n("test") - busy);
        EXPECT_EQ(count_starting(out, "erase: 4096 bytes erased to 0xFF"), n("erase"));
        EXPECT_EQ(count_starting(out, "write: 300 bytes programmed at 0x0000-0x012B"), n("write"));
        EXPECT_EQ(count_starting(out, "verify: 300 bytes match"), n("verify"));
        EXPECT_GE(n("verify"), static_cast<std::size_t>(full_runs_ok));
    }
    EXPECT_EQ(count_starting(out, "line: "), joined.size() + rests.size());
    EXPECT_LE(rests.size(), joined.size()) << "only a joined session leaves a rest";
    std::string shown;
    for (const std::string &l : out)
        if (l.rfind("test: 255 bytes", 0) != 0)
            shown += l + "\n";
    std::printf("the emulator's output, the tests that arrived whole left out:\n%s", shown.c_str());
}

} // namespace

// The kernel merges an event with the one queued before it while neither
// has been read: a peer held up in a callback finds two closes as one. The
// count of the events then says the port is still open; the master says it
// is not, and the next sender's bytes are a session of their own.
TEST(emulator_storm, two_closes_that_came_as_one_end_the_session)
{
    pty_peer peer;
    peer.on_settled = [](std::size_t) { std::this_thread::sleep_for(600ms); };
    peer.start();
    const int a = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::this_thread::sleep_for(100ms);
    const int b = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(write(a, "\xEB\x98\x12", 3), 3);
    // The settled settings are sampled 0.3 s after the first open: the
    // peer sleeps in its callback while both close.
    std::this_thread::sleep_for(400ms);
    close(a);
    close(b);
    std::this_thread::sleep_for(700ms);
    const int c = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(c, 0);
    ASSERT_EQ(write(c, "\xEB\x98\x80", 3), 3);
    close(c);
    std::this_thread::sleep_for(200ms);
    const std::vector<session> sessions = peer.stop();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].bytes, (bytes{0xEB, 0x98, 0x12}));
    EXPECT_GE(sessions[0].closed, 0);
    EXPECT_TRUE(sessions[0].overlapped);
    EXPECT_EQ(sessions[1].bytes, (bytes{0xEB, 0x98, 0x80}));
    EXPECT_GE(sessions[1].closed, 0);
    EXPECT_FALSE(sessions[1].overlapped);
}

// Two opens that came as one: the count falls to none at the first close,
// while the master shows the port still open. The other sender's write
// settles it: its bytes are read as they come, not when it closes.
TEST(emulator_storm, two_opens_that_came_as_one_keep_the_session_and_its_bytes_come_at_once)
{
    const auto t0 = std::chrono::steady_clock::now(); // the peer's times count from a moment after
    pty_peer peer;
    peer.on_settled = [](std::size_t) { std::this_thread::sleep_for(600ms); };
    peer.start();
    // The probe 0.3 s after the holder's open holds the peer up while the
    // other two open.
    const int holder = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::this_thread::sleep_for(400ms);
    const int a = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int b = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::this_thread::sleep_for(600ms);
    close(holder);
    std::this_thread::sleep_for(100ms);
    close(a);
    std::this_thread::sleep_for(100ms);
    const double written = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(write(b, "\xEB\x98\x12", 3), 3);
    std::this_thread::sleep_for(400ms);
    close(b);
    std::this_thread::sleep_for(200ms);
    const std::vector<session> sessions = peer.stop();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].bytes, (bytes{0xEB, 0x98, 0x12}));
    EXPECT_TRUE(sessions[0].overlapped);
    EXPECT_GE(sessions[0].closed, 0);
    EXPECT_GE(sessions[0].first_byte, written - 0.01);
    EXPECT_LE(sessions[0].first_byte, written + 0.2) << "read only at the close";
}

// A settle's close and reopen, many times: the reopen's event can reach
// the queue while the peer reads the master for the close, which takes it
// off the queue; the peer must still handle it at once, not when its next
// timer is due (a second later, when the session's settings are long past
// their probe). Each reopen's session must be there well within that.
TEST(emulator_storm, a_reopen_right_after_a_close_is_a_session_at_once)
{
    pty_peer peer;
    peer.start();
    for (int trial = 0; trial < 1000; ++trial) {
        const int a = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(a, 0);
        ASSERT_EQ(write(a, "\xEB\x98\x12", 3), 3);
        close(a);
        // zelmu's reopen comes after some checks of the port; the pause
        // sweeps the range in which the peer is busy with the close.
        const auto reopen = std::chrono::steady_clock::now() + std::chrono::microseconds(trial / 2);
        while (std::chrono::steady_clock::now() < reopen) {
        }
        const int b = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(b, 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        std::size_t seen = 0;
        while ((seen = peer.sessions().size()) < 2u * trial + 2 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        close(b);
        ASSERT_EQ(seen, 2u * trial + 2) << "trial " << trial << ": the reopen was taken in late";
        // The close leaves the port closed: wait until the peer has ended
        // the session, so that the next trial's open begins a new one.
        while (peer.sessions().back().closed < 0 &&
               std::chrono::steady_clock::now() < end + std::chrono::milliseconds(500))
            std::this_thread::sleep_for(1ms);
    }
    const std::vector<session> sessions = peer.stop();
    EXPECT_EQ(sessions.size(), 2000u);
}
