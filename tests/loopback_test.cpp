// SPDX-License-Identifier: MIT
// zelmu-port --loopback on a pty whose far end echoes what it reads, at a
// pace of its own: the echo whole or the first wrong byte, the rate and
// the hidden buffer the far end keeps, and the verdict against zelmu's
// own wait, which on a pty knows of no buffer below the tty.

#include "common.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <thread>

namespace {

constexpr const char *port_tool_path = ZELMU_PORT_PATH;

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The far end: it takes bytes from the line while it holds fewer than
// `holds`, and sends each back one character time after the one before,
// as a chip with a buffer of that size does; `garble_at` is a byte it
// sends back wrong, `silent` a far end that sends nothing back.
struct far_end {
    std::size_t holds = 64;
    double char_time = 11.0 / 1200 * 1.02; // 2 % slow
    long garble_at = -1;
    bool silent = false;
};

class echo_peer {
  public:
    explicit echo_peer(const far_end &e) : e_(e)
    {
        // A pty whose UUCP lock file is there already (another program's
        // test on the machine may leave one) would be refused: the next
        // one is taken, the others held open until then.
        std::vector<int> passed;
        for (;;) {
            master_ = posix_openpt(O_RDWR | O_NOCTTY);
            if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
                throw std::runtime_error("no pty");
            path_ = ptsname(master_);
            std::string lock = "/run/lock/LCK.." + path_.substr(5);
            std::replace(lock.begin() + 10, lock.end(), '/', '_');
            if (access(lock.c_str(), F_OK) != 0 || passed.size() > 8)
                break;
            passed.push_back(master_);
        }
        for (const int fd : passed)
            close(fd);
        // The slave opened once, so that the master reports a hang-up only
        // once a sender has come and gone; and given settings unlike the
        // working ones, two stop bits among them.
        const int slave = open(path_.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(slave, &t);
        before_ = unusual_settings(t);
        tcsetattr(slave, TCSANOW, &before_);
        close(slave);
        thread_ = std::thread([this] { run(); });
    }
    ~echo_peer()
    {
        stop_ = true;
        thread_.join();
        close(master_);
    }
    echo_peer(const echo_peer &) = delete;
    echo_peer &operator=(const echo_peer &) = delete;

    const std::string &path() const { return path_; }
    long taken() const { return taken_; }
    termios settings() const
    {
        termios t{};
        tcgetattr(master_, &t);
        return t;
    }
    const termios &before() const { return before_; }

  private:
    void run()
    {
        std::deque<unsigned char> held;
        double next = 0, ended = 0; // when the next byte's character ends; the last one's
        long echoed = 0;
        while (!stop_) {
            const double t = now();
            if (!held.empty() && t >= next) {
                unsigned char b = held.front();
                held.pop_front();
                if (echoed++ == e_.garble_at)
                    b ^= 0x40;
                if (!e_.silent && write(master_, &b, 1) != 1)
                    continue;
                ended = next;
                next = ended + e_.char_time;
                continue;
            }
            pollfd p{master_, POLLIN, 0};
            const int wait_ms = held.empty() ? 5 : std::max(0, static_cast<int>((next - t) * 1000));
            if (held.size() >= e_.holds || poll(&p, 1, wait_ms) <= 0 || (p.revents & POLLIN) == 0) {
                if ((p.revents & POLLHUP) != 0 || held.size() >= e_.holds)
                    usleep(static_cast<useconds_t>(std::min(5000, wait_ms * 1000)));
                continue;
            }
            unsigned char buffer[256];
            const std::size_t room = std::min(sizeof buffer, e_.holds - held.size());
            const ssize_t n = read(master_, buffer, room);
            if (n <= 0)
                continue;
            if (held.empty()) // its character begins now, or where the one before ended
                next = std::max(ended, now()) + e_.char_time;
            held.insert(held.end(), buffer, buffer + n);
            taken_ += n;
        }
    }

    far_end e_;
    int master_ = -1;
    std::string path_;
    termios before_{};
    std::atomic<bool> stop_ = false;
    std::atomic<long> taken_ = 0;
    std::thread thread_;
};

bool same_settings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b);
}

// A pty queues nothing on the sender's side: its write hands the bytes to
// the master's input at once, where the far end takes them at its pace.
// zelmu's wait, which on a pty knows of no buffer below the tty, ends at
// once, a whole pattern before the last byte went back: told as unsafe,
// with all of it held and the far end's rate.
TEST(loopback, pty_queue_is_unsafe)
{
    far_end e;
    e.holds = 2; // a UART's holding and shift registers: back to back
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        echo_peer peer(e);
        std::vector<std::string> args = {"--loopback", "--bytes", "300", peer.path()};
        if (json)
            args.insert(args.begin(), "--json");
        const finished r = run(port_tool_path, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(peer.taken(), 300);
        EXPECT_TRUE(same_settings(peer.settings(), peer.before()));
        if (!json) {
            const std::regex text(
                peer.path() +
                ": 300 bytes at 1200 baud, 8N1 with two stop bits\n"
                "the echo came back whole, in order and ungarbled\n"
                "the line's rate: 11[0-9][0-9]\\.[0-9] baud from the echo, -[0-9]\\.[0-9][0-9] % against "
                "1200\n"
                "the chip held up to [0-9]+ bytes\n"
                "the driver's queue emptied at [0-9.]+ s; the last byte came back at [0-9.]+ s\n"
                "the receive path's delay: [0-9.]+ s, from the line of the departures; so the last byte left "
                "at "
                "[0-9.]+ s\n"
                "zelmu's wait ends [0-9.]+ s BEFORE it: this adapter would lose the end of a frame\n");
            EXPECT_TRUE(std::regex_match(r.out, text)) << r.out;
            continue;
        }
        const nlohmann::json j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["back"], 300);
        EXPECT_EQ(j["safe"], false);
        EXPECT_EQ(j["problem"], "unsafe");
        EXPECT_EQ(j["driver"], nullptr);
        // The far end's rate, within what a busy machine's late reads make
        // of an echo of 2.8 s (40 ms either way): the guests hold it to
        // 0.2 % of a model's clock.
        EXPECT_NEAR(j["rate_error_percent"].get<double>(), (1 / 1.02 - 1) * 100, 1.5) << r.out;
        // All of it held at once, the first byte perhaps gone already.
        EXPECT_GE(j["chip_held"].get<long>(), 299) << r.out;
        EXPECT_LE(j["chip_held"].get<long>(), 300) << r.out;
        EXPECT_LT(j["queue_empty_s"].get<double>(), 0.5) << r.out;
        // The last byte went back 300 character times after the first
        // write, on a busy machine a little later.
        const double margin = j["margin_s"].get<double>();
        EXPECT_LT(margin, -(299 * e.char_time)) << r.out;
        EXPECT_GT(margin, -(300 * e.char_time + 0.5)) << r.out;
        EXPECT_EQ(j["receive_delay_from"], "line");
        EXPECT_LT(j["receive_delay_s"].get<double>(), 0.05) << r.out;
    }
}

// What comes back wrong or not at all, and the ports where nothing is
// written: each with its one line after the heading and status 1.
struct bad_case {
    const char *name;
    far_end e;
    std::vector<std::string> options;
    std::string said; // the last line; PORT stands for the port
    long taken;       // bytes the far end took
};

class loopback_bad : public ::testing::TestWithParam<bad_case> {};

TEST_P(loopback_bad, says_what_is_wrong)
{
    const bad_case &c = GetParam();
    echo_peer peer(c.e);
    std::vector<std::string> args = {"--loopback", "--bytes", "200"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(peer.path());
    const finished r = run(port_tool_path, args);
    std::string said = c.said;
    if (const std::size_t at = said.find("PORT"); at != std::string::npos)
        said.replace(at, 4, peer.path());
    const std::string heading = peer.path() + ": 200 bytes at 1200 baud, 8N1 with two stop bits\n";
    EXPECT_EQ(r.out, (c.taken == 0 ? "" : heading) + said + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(peer.taken(), c.taken);
    EXPECT_TRUE(same_settings(peer.settings(), peer.before()));
}

far_end with(std::size_t holds, long garble_at, bool silent)
{
    far_end e;
    e.holds = holds;
    e.garble_at = garble_at;
    e.silent = silent;
    return e;
}

INSTANTIATE_TEST_SUITE_P(
    cases, loopback_bad,
    ::testing::Values(bad_case{"no_echo",
                               with(64, -1, true),
                               {},
                               "nothing came back: wire TXD to RXD and unplug the programmer",
                               200},
                      bad_case{"garbled",
                               with(1, 100, false),
                               {},
                               "byte 100 came back as 0x24, sent 0x64: a wrong wire, or the speed not taken",
                               200},
                      bad_case{"no_internal",
                               with(64, -1, false),
                               {"--internal"},
                               "PORT: its driver has no internal loopback (TIOCM_LOOP): wire TXD to RXD and "
                               "leave out --internal",
                               0}),
    [](const ::testing::TestParamInfo<bad_case> &i) { return std::string(i.param.name); });

// zelmu takes /dev/null for a run without a programmer; the probe has
// nothing to hear there and says so, writing nothing.
TEST(loopback, refuses_a_stand_in)
{
    const finished r = run(port_tool_path, {"--loopback", "/dev/null"});
    EXPECT_EQ(r.out, "/dev/null: a stand-in with no line, nothing can come back: give the adapter's port\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

} // namespace
