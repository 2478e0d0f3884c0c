// SPDX-License-Identifier: MIT
// zelmu-port against zelmu: for each port prepared on the host (ptys and
// what stands for the other causes), zelmu's own run and zelmu-port's
// verdict agree, zelmu-port names the cause that refuses it, and no byte
// reaches the port from zelmu-port, with --open or without; with --open
// the port's settings are as before.

#include "common.h"
#include "launch.h"

#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

constexpr const char *port_tool_path = ZELMU_PORT_PATH;

// A port made ready for one case, and what it takes to run the two
// programs on it; everything is undone at the end.
struct prepared {
    scratch dir;
    std::optional<pty_peer> peer; // the pty behind the port, where there is one
    bool served = true;           // the peer is started (reads the line)
    std::string path;             // the port as both programs are given it
    start_options as;             // how both are started
    std::string zelmu = zelmu_path, tool = port_tool_path;
    std::vector<std::string> remove; // names made outside the scratch folder
    int holder = -1;                 // a descriptor of another program's
    pid_t orphan = -1;               // a process of the case's that is no child of the test's
    std::optional<started> other;    // another program that holds the port
    std::optional<termios> before;   // the settings before the runs
    // The holders zelmu-port must name: how each holds it, and its PID.
    std::vector<std::pair<std::string, pid_t>> held;

    prepared() = default;
    prepared(const prepared &) = delete;
    prepared &operator=(const prepared &) = delete;
    ~prepared()
    {
        if (holder >= 0)
            close(holder);
        if (orphan > 0)
            kill(orphan, SIGKILL);
        for (const std::string &name : remove)
            std::filesystem::remove(name);
    }

    pty_peer &pty()
    {
        if (!peer)
            peer.emplace();
        before = unusual_settings(peer->settings());
        peer->set_settings(*before);
        return *peer;
    }
    // A name under /dev/ of the test's own, such as udev's by-id links are.
    std::string dev_name(const std::string &what)
    {
        std::string name = "/dev/shm/zelmu-port-test-" + std::to_string(getpid()) + "-" + what;
        std::filesystem::remove_all(name);
        remove.push_back(name);
        return name;
    }
    // The programs as another user, copied where that user may run them:
    // a build tree may lie where only its owner can enter. False where
    // there is no such user, or the test is not root.
    bool as_another_user()
    {
        const std::optional<user_ids> u = unprivileged();
        if (!u || getuid() != 0)
            return false;
        as.user = *u;
        std::filesystem::permissions(dir.path(""), std::filesystem::perms(0755));
        for (std::string *program : {&zelmu, &tool}) {
            const std::string to = dir.path(std::filesystem::path(*program).filename().string());
            std::filesystem::copy_file(*program, to);
            std::filesystem::permissions(to, std::filesystem::perms(0755));
            *program = to;
        }
        return true;
    }
    void give_pty_to_user() const
    {
        if (chown(peer->path().c_str(), as.user->uid, as.user->gid) != 0)
            throw std::runtime_error("cannot chown " + peer->path());
    }
};

struct agreement_case {
    const char *name;
    // Makes the port; false skips the case, with the reason in skip.
    bool (*make)(prepared &, std::string &skip);
    int zelmu_status;
    const char *cause; // zelmu-port's, "" where zelmu opens the port
    const char *told;  // a part of zelmu-port's line for it
    bool needs_open;   // the cause shows only on a descriptor
};

bool pty_slave(prepared &p, std::string &)
{
    p.path = p.pty().path();
    return true;
}

bool named(prepared &p, const std::string &path)
{
    p.path = path;
    return true;
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

constexpr agreement_case cases[] = {
    {"pty_slave", pty_slave, 0, "", "zelmu would open it", false},
    {"symlink_to_a_pty",
     [](prepared &p, std::string &) {
         p.path = p.dev_name("link");
         std::filesystem::create_symlink(p.pty().path(), p.path);
         return true;
     },
     0, "", "zelmu would open it", false},
    {"dev_null", [](prepared &p, std::string &) { return named(p, "/dev/null"); }, 0, "",
     "zelmu would open it: a stand-in with no line and no settings", false},
    {"missing_path", [](prepared &p, std::string &) { return named(p, "/dev/pts/99999"); }, 1, "missing",
     "no such device: plug the adapter in", false},
    {"ptmx", [](prepared &p, std::string &) { return named(p, "/dev/ptmx"); }, 1, "not_a_port",
     "makes a new pseudo-terminal that nobody reads", false},
    // The caller's terminal is a pty of the test's, so that no real one is
    // ever named.
    {"dev_tty",
     [](prepared &p, std::string &) {
         p.as.terminal = p.pty().path();
         p.served = false;
         return named(p, "/dev/tty");
     },
     1, "not_a_port", "/dev/tty, the terminal you type in", false},
    {"own_terminal_by_its_name",
     [](prepared &p, std::string &) {
         p.as.terminal = p.pty().path();
         p.served = false;
         return named(p, p.as.terminal);
     },
     1, "own_terminal", "the terminal you run in", false},
    // zelmu's rule is the path's text: a symlink outside /dev/ to a port
    // is refused all the same.
    {"outside_dev",
     [](prepared &p, std::string &) {
         p.path = p.dir.path("port");
         std::filesystem::create_symlink(p.pty().path(), p.path);
         return true;
     },
     1, "outside_dev", "not under /dev/", false},
    {"directory",
     [](prepared &p, std::string &) {
         p.path = p.dev_name("folder");
         std::filesystem::create_directory(p.path);
         return true;
     },
     1, "not_a_device", "a folder, no device", false},
    {"regular_file",
     [](prepared &p, std::string &) {
         p.path = p.dev_name("file");
         write_text(p.path, "");
         return true;
     },
     1, "not_a_device", "a regular file, no device", false},
    {"character_device_that_is_no_terminal", [](prepared &p, std::string &) { return named(p, "/dev/zero"); },
     1, "not_a_terminal", "a character device (1:5) but no terminal", false},
    // A virtual console's number under a name of the test's: refused by
    // the number, before anything opens it. The node is made, never opened.
    {"virtual_console_by_its_number",
     [](prepared &p, std::string &skip) {
         p.path = p.dev_name("vt");
         if (mknod(p.path.c_str(), S_IFCHR | 0600, makedev(4, 1)) != 0) {
             skip = "cannot make a device node here (needs root)";
             return false;
         }
         return true;
     },
     1, "not_a_port", "the virtual console tty1", false},
    {"flock_holder",
     [](prepared &p, std::string &) {
         p.path = p.pty().path();
         p.holder = open(p.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
         p.held = {{"flock", getpid()}, {"open", getpid()}};
         return p.holder >= 0 && flock(p.holder, LOCK_EX | LOCK_NB) == 0;
     },
     1, "flock", "locked with flock, as picocom, tio and zelmu lock a port, by process", false},
    // flock PORT sleep 30 with the flock process gone and its sleep still
    // running: /proc/locks gives the locker's PID, which no longer lives,
    // and the child that inherited the descriptor holds the lock.
    {"flock_of_a_locker_gone",
     [](prepared &p, std::string &) {
         p.path = p.pty().path();
         int link[2];
         if (pipe(link) != 0)
             return false;
         const pid_t locker = fork();
         if (locker == 0) {
             const int fd = open(p.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
             if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
                 _exit(1);
             const pid_t child = fork();
             if (child == 0) {
                 pause();
                 _exit(0);
             }
             _exit(write(link[1], &child, sizeof child) == sizeof child ? 0 : 1);
         }
         close(link[1]);
         pid_t child = -1;
         const bool told = read(link[0], &child, sizeof child) == sizeof child;
         close(link[0]);
         int status = 0;
         waitpid(locker, &status, 0);
         if (!told)
             return false;
         p.orphan = child;
         p.held = {{"flock", child}};
         return WIFEXITED(status) && WEXITSTATUS(status) == 0;
     },
     1, "flock", "locked with flock, as picocom, tio and zelmu lock a port, by process", false},
    {"uucp_lock_of_a_live_process",
     [](prepared &p, std::string &) {
         p.path = p.pty().path();
         const std::string lock = uucp_lock(p.path);
         write_text(lock, hdb_pid(getpid()));
         p.remove.push_back(lock);
         p.held = {{"lock", getpid()}};
         return true;
     },
     1, "uucp_lock", "locked by process", false},
    // Another zelmu's lock, as in its settle: the process's name tells.
    {"uucp_lock_of_another_zelmu",
     [](prepared &p, std::string &) {
         p.path = p.pty().path();
         const std::string sleeper = p.dir.path("zelmu");
         std::filesystem::copy_file(on_path("sleep"), sleeper);
         std::filesystem::permissions(sleeper, std::filesystem::perms(0755));
         p.other.emplace(sleeper, std::vector<std::string>{"60"});
         const std::string lock = uucp_lock(p.path);
         write_text(lock, hdb_pid(p.other->pid()));
         p.remove.push_back(lock);
         p.held = {{"lock", p.other->pid()}};
         return true;
     },
     1, "uucp_lock", "in use by another zelmu", false},
    // TIOCEXCL keeps out every opener without CAP_SYS_ADMIN: both run as
    // another user, and only an open can see it.
    {"held_exclusively",
     [](prepared &p, std::string &skip) {
         if (!p.as_another_user()) {
             skip = "needs root and an unprivileged user to run as";
             return false;
         }
         p.path = p.pty().path();
         p.give_pty_to_user();
         p.holder = open(p.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
         return p.holder >= 0 && ioctl(p.holder, TIOCEXCL) == 0;
     },
     1, "exclusive", "held exclusively (TIOCEXCL)", true},
    // Root's open passes the mark: both must ask the descriptor for it.
    {"held_exclusively_to_root",
     [](prepared &p, std::string &skip) {
         if (getuid() != 0) {
             skip = "needs root, whose open passes the exclusive mark";
             return false;
         }
         p.path = p.pty().path();
         p.holder = open(p.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
         p.held = {{"open", getpid()}};
         return p.holder >= 0 && ioctl(p.holder, TIOCEXCL) == 0;
     },
     1, "exclusive", "held exclusively (TIOCEXCL) by another program (", true},
    // Another user's port, readable and writable by a group the user is
    // not in.
    {"another_users_port",
     [](prepared &p, std::string &skip) {
         const group *dialout = getgrnam("dialout");
         if (dialout == nullptr || !p.as_another_user()) {
             skip = "needs root, an unprivileged user to run as and a dialout group";
             return false;
         }
         p.path = p.pty().path();
         return chown(p.path.c_str(), 0, dialout->gr_gid) == 0 && chmod(p.path.c_str(), 0660) == 0;
     },
     1, "permission", "sudo adduser $USER dialout", false},
};

// The JSON verdict of zelmu-port on the port, as the case starts it.
struct tool_run {
    finished result;
    nlohmann::json verdict;
};

tool_run run_tool(prepared &p, bool open_it)
{
    std::vector<std::string> args;
    if (open_it)
        args.emplace_back("--open");
    args.emplace_back("--json");
    args.push_back(p.path);
    started tool(p.tool, args, p.as);
    tool_run r{tool.finish(), nullptr};
    r.verdict = nlohmann::json::parse(r.result.out, nullptr, false);
    return r;
}

class agreement : public testing::TestWithParam<agreement_case> {};

TEST_P(agreement, zelmu_and_zelmu_port_agree_and_no_byte_reaches_the_port)
{
    const agreement_case &c = GetParam();
    prepared p;
    std::string skip;
    if (!c.make(p, skip))
        GTEST_SKIP() << skip;
    const bool served = p.peer && p.served;
    if (served)
        p.peer->start();

    for (bool open_it : {false, true}) {
        SCOPED_TRACE(open_it ? "--open" : "without opening");
        const tool_run t = run_tool(p, open_it);
        ASSERT_TRUE(t.verdict.is_object()) << t.result.out << t.result.err;
        EXPECT_EQ(t.result.err, "");
        const bool judged = open_it || !c.needs_open;
        if (judged) {
            EXPECT_EQ(t.result.status, c.zelmu_status) << t.result.out;
            EXPECT_EQ(t.verdict["cause"], *c.cause ? nlohmann::json(c.cause) : nlohmann::json(nullptr));
            EXPECT_NE(t.verdict["message"].get<std::string>().find(c.told), std::string::npos)
                << t.verdict["message"];
        } else {
            EXPECT_EQ(t.result.status, 0) << "a cause that shows only on a descriptor, found without one";
        }
        EXPECT_EQ(t.verdict["opens"], t.result.status == 0);
        for (const std::pair<std::string, pid_t> &expected : p.held) {
            const nlohmann::json &all = t.verdict["holders"];
            const auto matches = [&](const nlohmann::json &h) {
                return h["how"] == expected.first && h["pid"] == expected.second;
            };
            EXPECT_TRUE(std::any_of(all.begin(), all.end(), matches))
                << expected.first << " " << expected.second << " not among " << all;
        }
        EXPECT_EQ(t.verdict["port"], p.path);
        if (p.before)
            expect_settings(p.peer->settings(), *p.before, "after zelmu-port");

        // The line for a person says the same.
        std::vector<std::string> args;
        if (open_it)
            args.emplace_back("--open");
        args.push_back(p.path);
        started person(p.tool, args, p.as);
        const finished r = person.finish();
        EXPECT_EQ(r.out, p.path + ": " + t.verdict["message"].get<std::string>() + "\n");
        EXPECT_EQ(r.status, t.result.status);
    }
    std::vector<session> tool_sessions;
    if (served)
        tool_sessions = p.peer->sessions();

    started zelmu(p.zelmu, {p.path, "-t"}, p.as);
    const finished z = zelmu.finish();
    EXPECT_EQ(z.status, c.zelmu_status) << z.out;
    if (c.zelmu_status != 0) {
        const bool outside = std::string(c.cause) == "outside_dev";
        EXPECT_EQ(z.out, outside ? banner() + "\n The device isn't /dev/* !\n"
                                 : head(p.path, " test") + "\n" + open_error);
    }

    // zelmu-port's opens left nothing on the line: all that came is
    // zelmu's own frame, where it ran.
    if (served) {
        for (const session &s : tool_sessions)
            EXPECT_TRUE(s.bytes.empty()) << "zelmu-port wrote to the port";
        bytes all;
        for (const session &s : p.peer->stop())
            all.insert(all.end(), s.bytes.begin(), s.bytes.end());
        EXPECT_EQ(all, c.zelmu_status == 0 ? frame(op_test, test_pattern()) : bytes{});
    } else if (p.peer) {
        char got[64];
        EXPECT_LE(read(p.peer->master(), got, sizeof got), 0) << "the terminal received bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(port, agreement, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<agreement_case> &i) {
                             return std::string(i.param.name);
                         });

// The command of this process, as /proc names it.
std::string own_command()
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A process in a mount namespace of its own that holds the slave of the
// pty of a given number in a devpts instance of its own, as a container's
// shell holds its /dev/pts/N: its device number is the host's pty's of
// that number. Until the end of the object; what() says why there is none.
class other_devpts_holder {
  public:
    explicit other_devpts_holder(unsigned number)
    {
        const std::string mount_point = dir_.path("pts");
        std::filesystem::create_directory(mount_point);
        const std::string ptmx = mount_point + "/ptmx", slave = mount_point + "/" + std::to_string(number);
        int ready[2], hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            const auto fail = [&](const char *step) {
                dprintf(ready[1], "%s: %s\n", step, strerror(errno));
                _exit(1);
            };
            if (unshare(CLONE_NEWNS) != 0)
                fail("unshare -m");
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                fail("mount --make-rprivate /");
            if (mount("devpts", mount_point.c_str(), "devpts", 0, "newinstance,ptmxmode=0666") != 0)
                fail("mount -t devpts -o newinstance");
            // The instance counts from 0: its masters stay open up to the
            // number wanted.
            int master = -1;
            for (unsigned got = ~0u; got != number;) {
                master = open(ptmx.c_str(), O_RDWR | O_NOCTTY);
                if (master < 0 || ioctl(master, TIOCGPTN, &got) != 0)
                    fail("open ptmx");
                if (got > number) {
                    errno = EEXIST;
                    fail("the pty of the number");
                }
            }
            int unlock = 0;
            const int fd =
                ioctl(master, TIOCSPTLCK, &unlock) == 0 ? open(slave.c_str(), O_RDWR | O_NOCTTY) : -1;
            if (fd < 0)
                fail("open the pty's slave");
            dprintf(ready[1], "%d\n", fd);
            char end = 0;
            _exit(read(hold[0], &end, 1) < 0 ? 1 : 0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char text[256];
        const ssize_t n = read(ready[0], text, sizeof text - 1);
        close(ready[0]);
        const std::string said(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (!said.empty() && std::isdigit(static_cast<unsigned char>(said[0])))
            fd_ = std::stoi(said);
        else
            what_ = said.empty() ? "the namespace's process said nothing" : said.substr(0, said.size() - 1);
    }
    ~other_devpts_holder()
    {
        close(hold_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    other_devpts_holder(const other_devpts_holder &) = delete;
    other_devpts_holder &operator=(const other_devpts_holder &) = delete;

    pid_t pid() const { return pid_; }
    // Its descriptor of the slave, as /proc shows it to others; "" for none.
    std::string descriptor() const
    {
        return fd_ < 0 ? "" : "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd_);
    }
    const std::string &what() const { return what_; }

  private:
    scratch dir_;
    pid_t pid_ = -1;
    int hold_ = -1, fd_ = -1;
    std::string what_;
};

// zelmu-port names as a pty's holders only the processes that hold that
// pty: not one that holds the pty of the same number in another devpts
// instance (a container, another mount namespace), whose device number is
// the same. The test's own descriptor of the port is named.
TEST(port_holders, are_of_the_ptys_own_devpts_instance)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace and a devpts of its own";
    pty_peer peer;
    struct stat port {};
    ASSERT_EQ(stat(peer.path().c_str(), &port), 0);
    unsigned number = 0;
    ASSERT_EQ(ioctl(peer.master(), TIOCGPTN, &number), 0);
    const other_devpts_holder other(number);
    if (other.descriptor().empty()) {
        if (other.what().find(strerror(EPERM)) != std::string::npos)
            GTEST_SKIP() << "refused here: " << other.what();
        FAIL() << other.what();
    }
    struct stat held {};
    ASSERT_EQ(stat(other.descriptor().c_str(), &held), 0);
    ASSERT_EQ(held.st_rdev, port.st_rdev) << "the other instance's pty has another number";
    ASSERT_NE(held.st_dev, port.st_dev) << "the other pty is in the port's own devpts";

    const int own = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(own, 0);
    const finished json = run(port_tool_path, {"--json", peer.path()});
    const finished text = run(port_tool_path, {peer.path()});
    close(own);

    const nlohmann::json verdict = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(verdict.is_object()) << json.out << json.err;
    const nlohmann::json self = {{"how", "open"}, {"pid", getpid()}, {"command", own_command()}};
    EXPECT_EQ(verdict["holders"], nlohmann::json::array({self}));
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(text.out, peer.path() +
                            ": zelmu would open it, as far as can be told without opening it (--open checks "
                            "the exclusive open, carrier and 1200 baud); open in process " +
                            std::to_string(getpid()) + " (" + own_command() +
                            "), which may hold it exclusively\n");
}

// The list: the serial ports from sysfs, none of them opened, and no
// pseudo-terminal among them.
TEST(port_list, opens_no_port_and_lists_no_pty)
{
    pty_peer peer;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, "/dev", IN_OPEN), 0);
    ASSERT_GE(inotify_add_watch(watch, "/dev/pts", IN_OPEN), 0);
    const finished json = run(port_tool_path, {"--json"});
    const finished table = run(port_tool_path, {});

    std::vector<std::string> listed;
    std::istringstream lines(json.out);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json port = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(port.is_object()) << line;
        for (const char *key :
             {"port", "by_id", "by_path", "driver", "usb", "tells_when_empty", "holders", "may_open", "fix"})
            EXPECT_TRUE(port.contains(key)) << key << " in " << line;
        listed.push_back(port["port"]);
        struct stat st {};
        EXPECT_EQ(stat(listed.back().c_str(), &st), 0) << line;
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << line;
    }
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), peer.path()), 0);

    // In a pipe, a header and one tab-separated line a port.
    EXPECT_EQ(table.status, 0);
    if (listed.empty()) {
        EXPECT_EQ(table.out, "no serial ports (a USB adapter shows once it is plugged in)\n");
    } else {
        std::istringstream rows(table.out);
        std::string row;
        std::getline(rows, row);
        EXPECT_EQ(row, "PORT\tBY-ID\tBY-PATH\tDRIVER\tUSB\tTELLS EMPTY\tHELD BY\tMAY OPEN");
        for (const std::string &port : listed) {
            ASSERT_TRUE(std::getline(rows, row));
            EXPECT_EQ(row.substr(0, port.size() + 1), port + "\t");
            EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 7) << row;
        }
    }

    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
        for (ssize_t off = 0; off < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->len == 0)
                continue;
            for (const std::string &port : listed)
                EXPECT_NE(port, std::string("/dev/") + e->name) << "the list opened a port";
        }
    close(watch);
}

// A UART's driver as the list names it: on newer kernels the serial core
// binds the port's own device and its controller on a bus of its own,
// serial-base, below the platform's driver, and the list names the one
// above them, as on older kernels. The sysfs is a stand-in of the test's,
// a tmpfs in a mount namespace of its own: a PC's first UART under PNP,
// its node made with /dev/null's device number, so that nothing of the
// machine's serial ports is touched.
TEST(port_list, names_a_uarts_driver_above_the_serial_cores_own_bus)
{
    const std::string unshare = on_path("unshare");
    if (unshare.empty())
        GTEST_SKIP() << "no unshare (util-linux)";
    // 77 when the namespace's /sys and /dev cannot be made.
    const std::string script = R"(mount -t tmpfs none /sys 2>/dev/null && mount -t tmpfs none /dev || exit 77
set -e
d=/sys/devices/pnp0/00:00; port=$d/00:00:0/00:00:0.0; tty=$port/tty/ttyS0
mkdir -p /sys/bus/pnp/drivers/serial /sys/bus/serial-base/drivers/ctrl /sys/bus/serial-base/drivers/port     /sys/class/tty /sys/dev/char $tty
ln -s /sys/bus/pnp/drivers/serial $d/driver
ln -s /sys/bus/serial-base/drivers/ctrl $d/00:00:0/driver
ln -s /sys/bus/serial-base/drivers/port $port/driver
ln -s $port $tty/device
echo 1843200 > $tty/uartclk
echo 4 > $tty/type
ln -s $tty /sys/class/tty/ttyS0
ln -s $tty /sys/dev/char/1:3
mknod /dev/ttyS0 c 1 3
exec "$0" "$@")";
    const finished r =
        run(unshare, {"--mount", "--propagation", "private", "sh", "-c", script, port_tool_path, "--json"});
    if (r.status == 77 || r.err.find("unshare") != std::string::npos)
        GTEST_SKIP() << "cannot mount a sysfs of the test's own here (needs root): " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    const nlohmann::json port = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(port.is_object()) << r.out;
    EXPECT_EQ(port["port"], "/dev/ttyS0");
    EXPECT_EQ(port["driver"], "serial") << r.out;
    EXPECT_EQ(port["tells_when_empty"], true) << r.out;
}

// At a terminal the list is aligned for a person: each column begins where
// its heading does, two spaces after the widest cell before it. The
// terminal is a pty of the test's, raw, so that its line ends stay as
// written.
TEST(port_list, is_aligned_at_a_terminal)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string name = ptsname(master);
    const int terminal = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    termios raw{};
    tcgetattr(terminal, &raw);
    cfmakeraw(&raw);
    tcsetattr(terminal, TCSANOW, &raw);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(terminal, 1);
        execl(port_tool_path, port_tool_path, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    close(master);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    if (out.rfind("no serial ports", 0) == 0)
        GTEST_SKIP() << "no serial port on this machine to list";

    std::istringstream lines(out);
    std::string header;
    std::getline(lines, header);
    const std::vector<std::string> headings = {"PORT", "BY-ID",       "BY-PATH", "DRIVER",
                                               "USB",  "TELLS EMPTY", "HELD BY", "MAY OPEN"};
    std::vector<std::size_t> starts(headings.size());
    std::transform(headings.begin(), headings.end(), starts.begin(),
                   [&](const std::string &h) { return header.find(h); });
    for (std::size_t k = 1; k < starts.size(); ++k)
        ASSERT_GT(starts[k], starts[k - 1]) << header;
    int rows = 0;
    for (std::string row; std::getline(lines, row); ++rows) {
        EXPECT_EQ(row.find('\t'), std::string::npos) << row;
        for (std::size_t k = 1; k < starts.size(); ++k) {
            ASSERT_GT(row.size(), starts[k]) << row;
            EXPECT_NE(row[starts[k]], ' ') << "column " << k << " of " << row;
            EXPECT_EQ(row.substr(starts[k] - 2, 2), "  ") << "column " << k << " of " << row;
        }
    }
    EXPECT_GT(rows, 0);
}

// A mistake on the command line is status 2, with the usage on standard
// error.
TEST(port_usage, a_mistake_is_status_2)
{
    // The loopback's mistakes name no port that exists: none is opened.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--bogus"},
                                                 {"--open"},
                                                 {"--bytes", "16", "/dev/null"},
                                                 {"--internal", "/dev/null"},
                                                 {"--loopback", "--bytes", "0", "/dev/null"},
                                                 {"--loopback", "--bytes", "8193", "/dev/null"},
                                                 {"--loopback", "--bytes", "1k", "/dev/null"},
                                                 {"--loopback"},
                                                 {"--loopback", "/dev/null", "/dev/full"},
                                                 {"--loopback", "--open", "/dev/null"}}) {
        const finished r = run(port_tool_path, args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args.size();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: zelmu-port"), std::string::npos) << r.err;
    }
}

} // namespace
