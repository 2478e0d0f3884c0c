// SPDX-License-Identifier: MIT
// zelmu wherever it is started: as a session leader whose port hangs up,
// with signals and a caller's alarm around its settles, with standard
// descriptors closed, with its output in a pipe.

#include "common.h"
#include "launch.h"

#include <csignal>
#include <cstring>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <thread>

namespace {

// A bare pty whose master the test holds and can close: the unplug of a
// USB adapter or the drop of a modem's carrier, as the far end sees it.
// inotify on the slave counts the opens, so that the hang-up comes at a
// known point of the run.
class line_to_unplug {
  public:
    line_to_unplug()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char name[64];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0)
            throw std::runtime_error("no pty");
        path_ = name;
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The closes are watched too: inotify merges an event with the
        // one before it when the two are alike, and two opens in a row
        // would be counted as one.
        if (watch_ < 0 || inotify_add_watch(watch_, name, IN_OPEN | IN_CLOSE) < 0)
            throw std::runtime_error("cannot watch the pty");
    }
    ~line_to_unplug()
    {
        close(watch_);
        if (master_ >= 0)
            close(master_);
    }
    line_to_unplug(const line_to_unplug &) = delete;
    line_to_unplug &operator=(const line_to_unplug &) = delete;

    const std::string &path() const { return path_; }

    // Waits up to limit seconds for the slave's n-th open; whether it came.
    bool wait_for_open(int n, double limit)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
        while (opens() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{watch_, POLLIN, 0};
            poll(&p, 1, 10);
        }
        return opens_ >= n;
    }

    // The opens of the slave so far.
    int opens()
    {
        alignas(inotify_event) char events[4096];
        for (ssize_t k; (k = read(watch_, events, sizeof events)) > 0;)
            for (ssize_t off = 0; off < k;) {
                const auto *e = reinterpret_cast<const inotify_event *>(events + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                opens_ += (e->mask & IN_OPEN) ? 1 : 0;
            }
        return opens_;
    }

    // The last close of the master hangs the slave up.
    void unplug()
    {
        close(master_);
        master_ = -1;
    }

  private:
    std::string path_;
    int master_ = -1;
    int watch_ = -1;
    int opens_ = 0;
};

// Opened without O_NOCTTY, the port becomes the controlling terminal of a
// session leader that has none, and its hang-up then kills zelmu with
// SIGHUP: no message, no status 1, and with stdout in a pipe no output at
// all. Whoever started zelmu, a hang-up is the write error.
//
// The hang-up must come in the erase's settle, which a loaded machine can
// let pass before the test gets to run: zelmu is stopped in it, the line
// hung up, and zelmu continued. A stop that comes too late, after the
// settle, is seen in /proc or in a further open, and that try is made
// again.
TEST(hang_up, in_the_settle_is_the_write_error_for_a_session_leader_too)
{
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(32));
    for (bool leader : {true, false}) {
        SCOPED_TRACE(leader ? "a session leader" : "in the test's session");
        bool tried = false;
        for (int attempt = 0; attempt < 3 && !tried; ++attempt) {
            line_to_unplug line;
            const std::string lock = uucp_lock(line.path());
            start_options o;
            o.session_leader = leader;
            started zelmu(zelmu_path, {line.path(), "-e", "-w", image}, o);
            // The second open is the settle's reopen after the erase.
            ASSERT_TRUE(line.wait_for_open(2, 5.0)) << "the settle was not reached";
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!in_select(zelmu.pid()) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            kill(zelmu.pid(), SIGSTOP);
            siginfo_t info{};
            waitid(P_PID, static_cast<id_t>(zelmu.pid()), &info, WSTOPPED | WNOWAIT);
            tried = in_select(zelmu.pid()) && line.opens() == 2;
            if (tried)
                line.unplug();
            kill(zelmu.pid(), SIGCONT);
            const finished r = zelmu.finish();
            if (!tried)
                continue;

            EXPECT_EQ(r.signal, 0) << "killed by " << strsignal(r.signal);
            EXPECT_EQ(r.out, head(line.path(), " erase write") + file_lines(image, 32) +
                                 "\n   erasing...\n   writing...\n" + write_error);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(std::filesystem::exists(lock)) << "the lock was left";
        }
        EXPECT_TRUE(tried) << "the settle passed before the test could stop zelmu in it, three times";
    }
}

// A signal sent into a settle.
struct settle_signal {
    const char *name;
    int signal; // 0: every signal zelmu catches, as it catches them then
};

class signal_in_the_settle : public testing::TestWithParam<settle_signal> {};

// The signals of a crash, which a sanitizer's runtime catches to report
// it and end the process.
bool crash_signal(int s)
{
    return s == SIGSEGV || s == SIGBUS || s == SIGFPE || s == SIGILL || s == SIGTRAP || s == SIGABRT ||
           s == SIGSYS;
}

// The signals that end a process by default, which zelmu catches to give
// the port back and then dies by (users_signal_in_the_settle below): all
// but those whose default is to do nothing, stop or continue, and but the
// first real-time one, zelmu's own tick.
bool ending_signal(int s)
{
    return s != SIGCHLD && s != SIGCONT && s != SIGURG && s != SIGWINCH && s != SIGSTOP && s != SIGTSTP &&
           s != SIGTTIN && s != SIGTTOU && s != SIGKILL && s != SIGRTMIN;
}

// The signals zelmu catches, from /proc, but those of a crash and those
// that end the run once the port is given back: their handlers return, and
// an interrupted wait is where a settle is cut short.
std::vector<int> caught_signals(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::vector<int> caught;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            for (int s = 1; s <= 64; ++s)
                if ((mask & (1ULL << (s - 1))) && !crash_signal(s) && !ending_signal(s))
                    caught.push_back(s);
        }
    return caught;
}

// How many times a run is tried whose settle the test could not catch: each
// try needs the peer to come within the settle's second, which a real-time
// peer does on any load; one that starves three times is a harness failure.
constexpr int settle_tries = 3;

// A signal that does not end zelmu, one whose default is to do nothing or
// one that zelmu catches, sent into the erase's settle does not shorten it:
// the second is the programmer's, who gets no word of any signal. zelmu is
// stopped while the signal is sent, so that it comes in the settle whatever
// the machine's load, and is delivered as it continues.
TEST_P(signal_in_the_settle, does_not_shorten_it)
{
    const settle_signal &c = GetParam();
    scratch dir;
    const bytes image = sample_image(64);
    const std::string path = dir.file("fw.bin", image);
    for (int attempt = 0; attempt < settle_tries; ++attempt) {
        pty_peer peer;
        std::atomic<pid_t> pid{0};
        std::vector<int> sent_signals;
        bool held = false;
        peer.on_settled = [&](std::size_t index) {
            const pid_t zelmu = pid.load();
            if (index != 1 || zelmu <= 0)
                return; // the settle after the erase, 0.3 s after its reopen
            held = held_in_the_settle(zelmu, [&] {
                sent_signals = c.signal != 0 ? std::vector<int>{c.signal} : caught_signals(zelmu);
                for (int s : sent_signals)
                    kill(zelmu, s);
            });
        };
        peer_run pr = run_on(peer, {"-e", "-w", path}, &pid);
        if (!held)
            continue;

        if (c.signal == 0 && sent_signals.empty())
            GTEST_SKIP() << "zelmu catches no signal in its settle: none can cut it short";
        EXPECT_EQ(pr.result.out, head(peer.path(), " erase write") + file_lines(path, 64) +
                                     "\n   erasing...\n   writing...\n" + sent(64) + "\n");
        EXPECT_EQ(pr.result.status, 0);
        ASSERT_EQ(pr.sessions.size(), 3u);
        EXPECT_EQ(pr.sessions[1].bytes, frame(op_write, image));
        const double settle = pr.sessions[1].first_byte - pr.sessions[0].last_byte;
        EXPECT_GE(settle, settle_gap);
        EXPECT_LE(settle, settle_max);
        EXPECT_GE(pr.result.seconds, 2.0); // the settles after the erase and the write
        return;
    }
    FAIL() << "the peer never caught zelmu in the settle, " << settle_tries << " tries";
}

INSTANTIATE_TEST_SUITE_P(settle, signal_in_the_settle,
                         testing::Values(settle_signal{"sigchld", SIGCHLD},
                                         settle_signal{"sigwinch", SIGWINCH},
                                         settle_signal{"sigcont", SIGCONT}, settle_signal{"sigurg", SIGURG},
                                         settle_signal{"every_caught_one", 0}),
                         [](const testing::TestParamInfo<settle_signal> &i) {
                             return std::string(i.param.name);
                         });

// A signal that the caller ignored stays ignored: `nohup zelmu ...` goes
// on through the hang-up of the terminal it was started from, and a
// shell's background job through a Ctrl-C meant for the foreground. Sent
// into the erase's settle (zelmu held there as above), they change nothing.
TEST(ignored_signals, stay_ignored)
{
    scratch dir;
    const bytes image = sample_image(64);
    const std::string path = dir.file("fw.bin", image);
    const std::vector<int> ignored = {SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1};
    for (int attempt = 0; attempt < settle_tries; ++attempt) {
        pty_peer peer;
        std::atomic<pid_t> pid{0};
        std::atomic<bool> held{false};
        peer.on_settled = [&](std::size_t index) {
            if (index == 1)
                held = held_in_the_settle(pid.load(), [&] {
                    for (int s : ignored)
                        kill(pid.load(), s);
                });
        };
        peer.start();
        start_options o;
        o.ignored = ignored;
        started zelmu(zelmu_path, {peer.path(), "-e", "-w", path}, o);
        pid.store(zelmu.pid());
        const finished r = zelmu.finish();
        const std::vector<session> sessions = peer.stop();
        if (!held)
            continue;

        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, head(peer.path(), " erase write") + file_lines(path, 64) +
                             "\n   erasing...\n   writing...\n" + sent(64) + "\n");
        ASSERT_EQ(sessions.size(), 3u);
        EXPECT_EQ(sessions[1].bytes, frame(op_write, image));
        return;
    }
    FAIL() << "the peer never caught zelmu in the settle, " << settle_tries << " tries";
}

// The signals a user or a caller sends to end a program end the run where
// they come, here in the erase's settle (zelmu held there as above): zelmu
// gives the port back and dies by the same signal; nothing after the erase
// is printed or sent.
class users_signal_in_the_settle : public testing::TestWithParam<settle_signal> {};

TEST_P(users_signal_in_the_settle, ends_the_run_there)
{
    const settle_signal &c = GetParam();
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(64));
    for (int attempt = 0; attempt < settle_tries; ++attempt) {
        pty_peer peer;
        std::atomic<pid_t> pid{0};
        bool held = false;
        peer.on_settled = [&](std::size_t index) {
            const pid_t zelmu = pid.load();
            if (index != 1 || zelmu <= 0)
                return;
            held = held_in_the_settle(zelmu, [&] { kill(zelmu, c.signal); });
        };
        peer.start();
        started zelmu(zelmu_path, {peer.path(), "-e", "-w", image});
        pid.store(zelmu.pid());
        const finished r = zelmu.finish();
        const std::vector<session> sessions = peer.stop();
        if (!held)
            continue;

        EXPECT_EQ(r.signal, c.signal) << "status " << r.status << ", signal " << r.signal;
        EXPECT_FALSE(std::filesystem::exists(uucp_lock(peer.path()))) << "the lock file was left";
        EXPECT_EQ(r.out, head(peer.path(), " erase write") + file_lines(image, 64) + "\n   erasing...\n");
        ASSERT_EQ(sessions.size(), 2u);
        EXPECT_TRUE(sessions[1].bytes.empty());
        return;
    }
    FAIL() << "the peer never caught zelmu in the settle, " << settle_tries << " tries";
}

INSTANTIATE_TEST_SUITE_P(settle, users_signal_in_the_settle,
                         testing::Values(settle_signal{"sigint", SIGINT}, settle_signal{"sigterm", SIGTERM},
                                         settle_signal{"sighup", SIGHUP}, settle_signal{"sigalrm", SIGALRM},
                                         settle_signal{"sigusr1", SIGUSR1}, settle_signal{"sigpipe", SIGPIPE},
                                         settle_signal{"sigusr2", SIGUSR2},
                                         settle_signal{"sigquit", SIGQUIT}),
                         [](const testing::TestParamInfo<settle_signal> &i) {
                             return std::string(i.param.name);
                         });

// A caller's timer is the caller's: `alarm 1; exec zelmu ...` ends zelmu
// at the caller's deadline with SIGALRM, which zelmu takes over for no
// timer of its own and only catches to give the port back. The run would
// last over 2 s.
TEST(caller_alarm, ends_the_run_at_its_deadline)
{
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(64));
    pty_peer peer;
    peer.start();
    start_options o;
    o.alarm_seconds = 1;
    started zelmu(zelmu_path, {peer.path(), "-e", "-w", image}, o);
    const finished r = zelmu.finish();
    const std::vector<session> sessions = peer.stop();

    EXPECT_EQ(r.signal, SIGALRM) << "status " << r.status << ", signal " << r.signal;
    EXPECT_FALSE(std::filesystem::exists(uucp_lock(peer.path()))) << "the lock file was left";
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_LE(r.seconds, 1.5);
    // Killed in the erase's settle: the write never began.
    EXPECT_EQ(r.out, head(peer.path(), " erase write") + file_lines(image, 64) + "\n   erasing...\n");
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ(sessions[0].bytes, frame(op_erase));
    for (std::size_t k = 1; k < sessions.size(); ++k)
        EXPECT_TRUE(sessions[k].bytes.empty()) << "session " << k;
}

// zelmu started with standard descriptors closed (by a careless parent, or
// `zelmu ... >&-`) would get the port as the lowest free descriptor: its
// messages on standard output would then go into the port.
struct closed_case {
    const char *name;
    std::vector<int> closed;
};

class closed_descriptors : public testing::TestWithParam<closed_case> {};

// The port held by another program's flock: the run is refused, and the
// refusal's text must not reach the port that the other program is using.
TEST_P(closed_descriptors, a_refused_run_writes_nothing_into_the_port)
{
    pty_peer peer; // not started: the master keeps what arrives
    const int holder = open(peer.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    start_options o;
    o.closed = GetParam().closed;
    started zelmu(zelmu_path, {peer.path(), "-e"}, o);
    const finished r = zelmu.finish();

    EXPECT_EQ(r.status, 1);
    unsigned char got[512];
    const ssize_t n = read(peer.master(), got, sizeof got);
    EXPECT_LT(n, 0) << "the port received: "
                    << std::string(reinterpret_cast<char *>(got), std::max<ssize_t>(n, 0));
    close(holder);
}

// And a run that works sends its frame and nothing else.
TEST_P(closed_descriptors, a_run_sends_its_frame_and_nothing_else)
{
    pty_peer peer;
    peer.start();
    start_options o;
    o.closed = GetParam().closed;
    started zelmu(zelmu_path, {peer.path(), "-t"}, o);
    const finished r = zelmu.finish();
    const std::vector<session> sessions = peer.stop();

    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].bytes, frame(op_test, test_pattern())) << wire::hex(sessions[0].bytes, 64);
}

INSTANTIATE_TEST_SUITE_P(start, closed_descriptors,
                         testing::Values(closed_case{"stdout", {1}}, closed_case{"stdout_and_stderr", {1, 2}},
                                         closed_case{"all_three", {0, 1, 2}}),
                         [](const testing::TestParamInfo<closed_case> &i) {
                             return std::string(i.param.name);
                         });

// With its output in a pipe (`zelmu ... | tee log`, a CI log, the
// emulator's own output), each line arrives when it is printed, not at the
// end of the run: the erase's line is there while its settle still runs.
TEST(output_in_a_pipe, arrives_line_by_line_while_the_run_goes_on)
{
    pty_peer peer;
    peer.start();
    started zelmu(zelmu_path, {peer.path(), "-e"});
    const std::string so_far = head(peer.path(), " erase") + "\n   erasing...\n";
    const bool seen = zelmu.read_until(so_far, 5.0);
    const bool still_running = zelmu.running();
    const double seen_at = zelmu.seconds();
    const finished r = zelmu.finish();
    peer.stop();

    EXPECT_TRUE(seen) << "by " << seen_at << " s: " << zelmu.out();
    EXPECT_TRUE(still_running) << "the line came at " << seen_at << " s, with the end of the run";
    EXPECT_LT(seen_at, 1.0);
    EXPECT_EQ(r.out, so_far + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_LE(r.seconds, settle_max);
}

TEST(readme_restore, puts_back_what_ctrl_c_in_a_run_left)
{
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(64));
    for (int attempt = 0; attempt < settle_tries; ++attempt) {
        pty_peer peer;
        const termios before = unusual_settings(peer.settings());
        peer.set_settings(before);
        const restore_commands c = readme_restore(ZELMU_README, peer.path());
        ASSERT_FALSE(c.save.empty()) << "no save and restore commands in " << ZELMU_README;
        const finished saved = run("/bin/sh", {"-c", c.save + "; printf '%s\\n%s\\n' \"$saved\" \"$speed\""});
        ASSERT_EQ(saved.status, 0) << saved.err;
        const std::size_t cut = saved.out.find('\n');
        ASSERT_NE(cut, std::string::npos) << saved.out;

        std::atomic<pid_t> pid{0};
        std::atomic<bool> held{false};
        peer.on_settled = [&](std::size_t index) {
            const pid_t zelmu = pid.load();
            // Any settle of the run's: zelmu is seen waiting in it.
            if (index > 0 && zelmu > 0 && !held)
                held = held_in_the_settle(zelmu, [&] { kill(zelmu, SIGINT); });
        };
        peer.start();
        started zelmu(zelmu_path, {peer.path(), "-e", "-w", image});
        pid.store(zelmu.pid());
        const finished r = zelmu.finish();
        pid.store(0); // the peer's later settles are none of the run's
        if (!held) {
            peer.stop();
            continue;
        }
        EXPECT_EQ(r.signal, SIGINT) << "status " << r.status;
        expect_settings(peer.settings(), working_settings(before), "as Ctrl-C left them");

        const std::string values = "saved='" + saved.out.substr(0, cut) + "' speed='" +
                                   saved.out.substr(cut + 1, saved.out.size() - cut - 2) + "'; ";
        const finished restored = run("/bin/sh", {"-c", values + c.restore});
        EXPECT_EQ(restored.status, 0) << restored.err;
        EXPECT_EQ(restored.err, "");
        expect_settings(peer.settings(), before, "after the README's restore");
        peer.stop();
        return;
    }
    FAIL() << "the peer never caught zelmu in the settle, " << settle_tries << " tries";
}

} // namespace
