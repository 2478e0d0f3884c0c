// SPDX-License-Identifier: MIT
// What else shares zelmu's port: programs that honour UUCP lock files
// (minicom, cu), programs that open the port with no lock at all (screen,
// `cat > port`), and terminals that are no ports at all.

#include "common.h"
#include "launch.h"

#include <sched.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <thread>

namespace {

std::string text_of(const std::string &path)
{
    const bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A PID that no process has: a child's, once it has been reaped.
pid_t dead_pid()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// Whatever the port received while nobody read it.
std::string unread(const pty_peer &peer)
{
    char got[512];
    const ssize_t n = read(peer.master(), got, sizeof got);
    return n > 0 ? std::string(got, static_cast<std::size_t>(n)) : "";
}

// A symlink under /dev/ to the port, as udev makes them
// (/dev/serial/by-id/...), removed at the end.
class port_link {
  public:
    explicit port_link(const std::string &target)
        : path_("/dev/shm/zelmu-test-port-" + std::to_string(getpid()) + "-" + std::to_string(++count_))
    {
        std::filesystem::create_symlink(target, path_);
    }
    ~port_link() { std::filesystem::remove(path_); }
    port_link(const port_link &) = delete;
    port_link &operator=(const port_link &) = delete;
    const std::string &path() const { return path_; }

  private:
    static inline int count_ = 0;
    std::string path_;
};

// The appearances (+) and disappearances (-) of one name in a folder.
class name_watch {
  public:
    name_watch(const std::string &dir, std::string name) : name_(std::move(name))
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0 ||
            inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0)
            throw std::runtime_error("cannot watch " + dir);
    }
    ~name_watch() { close(fd_); }
    name_watch(const name_watch &) = delete;
    name_watch &operator=(const name_watch &) = delete;

    std::string events()
    {
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
            for (ssize_t off = 0; off < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buffer + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->len > 0 && name_ == e->name)
                    seen_ += (e->mask & (IN_CREATE | IN_MOVED_TO)) ? '+' : '-';
            }
        return seen_;
    }

  private:
    int fd_ = -1;
    std::string name_;
    std::string seen_;
};

std::string base_name(const std::string &path)
{
    return std::filesystem::path(path).filename().string();
}

// Holds each opener of some files inside its open() until the test lets
// it go on: fanotify's permission events, which need CAP_SYS_ADMIN. What a
// test does between two of a program's opens it then does with that
// program held at a known point, however the machine schedules it.
class open_gate {
  public:
    struct opener {
        pid_t pid = 0;  // 0: none came in time
        ino_t file = 0; // the inode it opens
        int fd = -1;    // the event's, for the answer
    };

    explicit open_gate(const std::vector<std::string> &paths)
    {
        fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        for (const std::string &p : paths)
            if (fd_ >= 0 && fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, p.c_str()) != 0) {
                close(fd_);
                fd_ = -1;
            }
    }
    ~open_gate() { close(fd_); } // lets every opener still held go on
    open_gate(const open_gate &) = delete;
    open_gate &operator=(const open_gate &) = delete;
    bool ok() const { return fd_ >= 0; }

    // The next opener of one of the files, held in its open; the test's
    // own opens (its peer's) go on at once.
    opener next(double limit)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
        for (;;) {
            const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
                return {};
            fanotify_event_metadata m{};
            if (read(fd_, &m, sizeof m) != static_cast<ssize_t>(sizeof m) || m.fd < 0)
                continue;
            struct stat st {};
            fstat(m.fd, &st);
            opener o{m.pid, st.st_ino, m.fd};
            if (m.pid != getpid())
                return o;
            let_go(o);
        }
    }

    void let_go(opener &o)
    {
        if (o.fd < 0)
            return;
        const fanotify_response answer{o.fd, FAN_ALLOW};
        if (write(fd_, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer))
            throw std::runtime_error("fanotify: no answer");
        close(o.fd);
        o.fd = -1;
    }

  private:
    int fd_ = -1;
};

// The port named as it is, or through a symlink: the lock is the device
// node's either way, so that two names for one port share one lock.
class lock_by_name : public testing::TestWithParam<bool> {};

std::string port_name_case(const testing::TestParamInfo<bool> &i)
{
    return i.param ? "through_a_symlink" : "by_its_node";
}

// zelmu takes the lock once before its first open and keeps it through
// both settles' close and reopen: a retrying second program never finds
// it gone. It is zelmu's, in the HDB format, and gone after the run.
TEST_P(lock_by_name, is_held_for_the_whole_run_and_removed_at_the_end)
{
    scratch dir;
    const bytes image = sample_image(64);
    const std::string path = dir.file("fw.bin", image);
    pty_peer peer;
    std::optional<port_link> link;
    if (GetParam())
        link.emplace(peer.path());
    const std::string port = link ? link->path() : peer.path();
    const std::string lock = uucp_lock(peer.path());
    name_watch watch("/run/lock", base_name(lock));
    std::atomic<pid_t> pid{0};
    std::vector<std::string> held; // the lock's content in each settle
    peer.on_settled = [&](std::size_t) {
        held_in_the_settle(pid.load(), [&] { held.push_back(text_of(lock)); });
    };

    std::vector<std::string> args = {port, "-e", "-w", "-v", path};
    peer.start();
    const finished r = run(zelmu_path, args, &pid);
    const std::vector<session> sessions = peer.stop();

    EXPECT_EQ(r.out, head(port, " erase write verify") + file_lines(path, 64) +
                         "\n   erasing...\n   writing...\n" + sent(64) + "   verifying...\n" + sent(64) +
                         "\n");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[2].bytes, frame(op_verify, image));
    // Each settle, with zelmu held in it, found the lock zelmu's.
    ASSERT_EQ(held.size(), 2u) << "the peer did not catch zelmu in both settles";
    for (const std::string &h : held)
        EXPECT_EQ(h, hdb_pid(pid.load()));
    EXPECT_EQ(watch.events(), "+-") << "made once and removed once";
    EXPECT_FALSE(std::filesystem::exists(lock));
}

// A lock of a live process: the run is refused before the port is opened,
// so nothing reaches the line, its settings stay, and the lock stays the
// other program's.
TEST_P(lock_by_name, of_a_live_process_refuses_the_run_and_leaves_the_port_alone)
{
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(32));
    pty_peer peer;
    const termios before = unusual_settings(peer.settings());
    peer.set_settings(before);
    std::optional<port_link> link;
    if (GetParam())
        link.emplace(peer.path());
    const std::string port = link ? link->path() : peer.path();
    const std::string lock = uucp_lock(peer.path());
    write_text(lock, hdb_pid(getpid()));

    peer.start();
    const finished r = run(zelmu_path, {port, "-e", "-w", image});
    const std::vector<session> sessions = peer.stop();
    const std::string left = text_of(lock);
    std::filesystem::remove(lock);

    EXPECT_EQ(r.out, head(port, " erase write") + file_lines(image, 32) + "\n" + open_error);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(sessions.empty()) << "the port was opened";
    expect_settings(peer.settings(), before, "after the refused run");
    EXPECT_EQ(left, hdb_pid(getpid()));
}

INSTANTIATE_TEST_SUITE_P(uucp, lock_by_name, testing::Bool(), port_name_case);

// A lock whose process is gone (a crash, a power cut) holds nothing: zelmu
// takes it over for its run and removes it at the end.
TEST(uucp_lock, of_a_dead_process_is_taken_over)
{
    pty_peer peer;
    const std::string lock = uucp_lock(peer.path());
    write_text(lock, hdb_pid(dead_pid()));
    std::atomic<pid_t> pid{0};
    std::string held;
    peer.on_settled = [&](std::size_t) { held_in_the_settle(pid.load(), [&] { held = text_of(lock); }); };
    peer_run pr = run_on(peer, {"-e"}, &pid);

    EXPECT_EQ(pr.result.out, head(peer.path(), " erase") + "\n   erasing...\n\n");
    EXPECT_EQ(pr.result.status, 0);
    ASSERT_EQ(pr.sessions.size(), 2u);
    EXPECT_EQ(pr.sessions[0].bytes, frame(op_erase));
    EXPECT_EQ(held, hdb_pid(pid.load()));
    EXPECT_FALSE(std::filesystem::exists(lock));
}

// Two runs that find one stale lock at once: one takes it over, the other
// is refused, and the winner's fresh lock is never removed by the loser.
// The race is made the same in every trial: the first run to open the
// stale file is held in that open (fanotify) while the second takes the
// file over; the first goes on only once the winner is held in its settle,
// the name then the winner's. A run that judged the file it had opened
// would remove the winner's lock and link its own.
TEST(uucp_lock, a_stale_one_found_by_two_runs_at_once_is_taken_over_by_one)
{
    int judged = 0;
    for (int trial = 0; trial < 8 && judged < 4 && !HasFailure(); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        pty_peer peer;
        const std::string lock = uucp_lock(peer.path());
        write_text(lock, hdb_pid(dead_pid()));
        struct stat stale {};
        ASSERT_EQ(stat(lock.c_str(), &stale), 0);
        open_gate gate({lock});
        if (!gate.ok()) {
            std::filesystem::remove(lock);
            GTEST_SKIP() << "no fanotify permission events here (needs CAP_SYS_ADMIN): " << strerror(errno);
        }
        name_watch watch("/run/lock", base_name(lock));
        std::optional<started> runs[2];
        std::atomic<pid_t> winner_pid{0};
        open_gate::opener first;
        int lose = 0; // the run held in its look at the stale file
        finished lost;
        std::string held; // the lock's content once the loser has ended
        bool caught = false;
        peer.on_settled = [&](std::size_t) {
            caught = held_in_the_settle(winner_pid.load(), [&] {
                gate.let_go(first);
                lost = runs[lose]->finish();
                held = text_of(lock);
            });
        };

        peer.start();
        runs[0].emplace(zelmu_path, std::vector<std::string>{peer.path(), "-e"});
        runs[1].emplace(zelmu_path, std::vector<std::string>{peer.path(), "-e"});
        first = gate.next(10);
        ASSERT_TRUE(first.pid == runs[0]->pid() || first.pid == runs[1]->pid())
            << "nobody opened the stale lock";
        ASSERT_EQ(first.file, stale.st_ino);
        lose = first.pid == runs[0]->pid() ? 0 : 1;
        started &winner = *runs[1 - lose];
        winner_pid.store(winner.pid());
        open_gate::opener second = gate.next(10);
        ASSERT_EQ(second.pid, winner.pid()) << "the second run did not look at the stale lock";
        gate.let_go(second);
        const finished w = winner.finish();
        const std::vector<session> sessions = peer.stop();
        if (!caught) { // a settle the peer missed: the loser goes on now, and the trial is not judged
            gate.let_go(first);
            runs[lose]->finish();
            std::filesystem::remove(lock);
            continue;
        }
        ++judged;

        EXPECT_EQ(lost.out, head(peer.path(), " erase") + "\n" + open_error);
        EXPECT_EQ(lost.status, 1);
        EXPECT_EQ(held, hdb_pid(winner.pid())) << "the winner's lock is gone or replaced in its settle";
        EXPECT_EQ(w.out, head(peer.path(), " erase") + "\n   erasing...\n\n");
        EXPECT_EQ(w.status, 0);
        ASSERT_EQ(sessions.size(), 2u);
        EXPECT_EQ(sessions[0].bytes, frame(op_erase));
        EXPECT_EQ(watch.events(), "-+-")
            << "the stale lock removed, the winner's made and removed, once each";
        EXPECT_FALSE(std::filesystem::exists(lock));
    }
    EXPECT_GE(judged, 4) << "the peer caught too few settles";
}

// zelmu removes its lock at the end only while the name is still its own
// file: a lock that another program put in its place meanwhile (after an
// `rm` of zelmu's, say) stays that program's.
TEST(uucp_lock, put_in_its_place_during_the_run_stays)
{
    pty_peer peer;
    const std::string lock = uucp_lock(peer.path());
    std::atomic<pid_t> pid{0};
    bool replaced = false;
    peer.on_settled = [&](std::size_t) {
        replaced = held_in_the_settle(pid.load(), [&] {
            std::filesystem::remove(lock);
            write_text(lock, hdb_pid(getpid()));
        });
    };
    peer_run pr = run_on(peer, {"-e"}, &pid);
    ASSERT_TRUE(replaced) << "the settle was not caught";
    const std::string left = std::filesystem::exists(lock) ? text_of(lock) : "";
    std::filesystem::remove(lock);

    EXPECT_EQ(pr.result.out, head(peer.path(), " erase") + "\n   erasing...\n\n");
    EXPECT_EQ(pr.result.status, 0);
    EXPECT_EQ(left, hdb_pid(getpid())) << "zelmu removed a lock that was no longer its own";
}

// What lies under the lock's name but is no regular file is no lock that
// zelmu may judge or remove: the port is refused, at once. A FIFO planted
// there would hang an open that waits for a writer, or a read.
TEST(uucp_lock, a_fifo_under_its_name_refuses_the_run_at_once)
{
    pty_peer peer; // not started: the master keeps what arrives
    const std::string lock = uucp_lock(peer.path());
    ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0);
    started zelmu(zelmu_path, {peer.path(), "-t"});
    const bool ended = zelmu.read_until(open_error, 10);
    if (!ended)
        kill(zelmu.pid(), SIGKILL);
    const finished r = zelmu.finish();
    struct stat st {};
    const bool left = lstat(lock.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    std::filesystem::remove(lock);

    EXPECT_TRUE(ended) << "zelmu hangs on the FIFO";
    EXPECT_EQ(r.out, head(peer.path(), " test") + "\n" + open_error);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(unread(peer), "") << "bytes reached the port";
    EXPECT_TRUE(left) << "the FIFO was removed";
}

// Where the lock folder is not writable (a user outside the lock group on
// some systems, a read-only /run/lock in a container), zelmu cannot lock
// but still honours the locks of others. A private mount namespace holds
// the read-only folder; the same folder stays writable outside it.
TEST(uucp_lock, is_only_honoured_where_the_lock_folder_is_read_only)
{
    const std::string unshare = on_path("unshare");
    if (unshare.empty())
        GTEST_SKIP() << "no unshare (util-linux)";
    const std::string script = "mount --bind /run/lock /run/lock 2>/dev/null && "
                               "mount -o remount,bind,ro /run/lock 2>/dev/null || exit 77; "
                               "exec \"$0\" \"$@\"";
    for (bool held_by_another : {false, true}) {
        SCOPED_TRACE(held_by_another ? "a live lock" : "no lock");
        pty_peer peer;
        const std::string lock = uucp_lock(peer.path());
        if (held_by_another)
            write_text(lock, hdb_pid(getpid()));
        name_watch watch("/run/lock", base_name(lock));
        peer.start();
        const finished r = run(unshare, {"--mount", "--propagation", "private", "sh", "-c", script,
                                         zelmu_path, peer.path(), "-t"});
        const std::vector<session> sessions = peer.stop();
        if (r.status == 77 || r.err.find("unshare") != std::string::npos)
            GTEST_SKIP() << "cannot make /run/lock read-only here (needs root): " << r.err;

        if (held_by_another) {
            EXPECT_EQ(r.out, head(peer.path(), " test") + "\n" + open_error);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(sessions.empty()) << "the port was opened";
            EXPECT_EQ(text_of(lock), hdb_pid(getpid()));
            std::filesystem::remove(lock);
        } else {
            EXPECT_EQ(r.out, head(peer.path(), " test") + "\n   transmission test...\n\n");
            EXPECT_EQ(r.status, 0);
            ASSERT_EQ(sessions.size(), 1u);
            EXPECT_EQ(sessions[0].bytes, frame(op_test, test_pattern()));
            EXPECT_EQ(watch.events(), "") << "a lock was made in the read-only folder";
        }
        EXPECT_EQ(r.err, "");
    }
}

// A run that ends with an error removes its lock all the same: a lock left
// behind would name a PID that some later process may come to have.
TEST(uucp_lock, is_removed_when_the_run_fails)
{
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(32));
    {
        SCOPED_TRACE("the port's flock held by another program");
        pty_peer peer;
        const int holder = open(peer.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        const finished r = run(zelmu_path, {peer.path(), "-e", "-w", image});
        EXPECT_EQ(r.out, head(peer.path(), " erase write") + file_lines(image, 32) + "\n" + open_error);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(std::filesystem::exists(uucp_lock(peer.path())));
        close(holder);
    }
    {
        SCOPED_TRACE("the port's node gone at the settle's reopen");
        pty_peer peer;
        const std::string lock = uucp_lock(peer.path());
        const std::string link = "/dev/shm/zelmu-test-gone-" + std::to_string(getpid());
        std::filesystem::create_symlink(peer.path(), link);
        std::atomic<pid_t> pid{0};
        std::atomic<bool> removed{false};
        peer.on_settled = [&](std::size_t index) {
            if (index == 1)
                removed = held_in_the_settle(pid.load(), [&] { std::filesystem::remove(link); });
        };
        peer.start();
        const finished r = run(zelmu_path, {link, "-e", "-w", image}, &pid);
        EXPECT_TRUE(removed) << "the settle was not caught";
        peer.stop();
        std::filesystem::remove(link);
        EXPECT_EQ(r.out, head(link, " erase write") + file_lines(image, 32) +
                             "\n   erasing...\n   writing...\n" + sent(32) + open_error);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(std::filesystem::exists(lock));
    }
}

// zelmu as a user other than root. Root opens a port that another program
// holds exclusively, so the exclusive open means something only without
// it. The programs run as copies in a folder of their own: a build tree
// may lie where only its owner can enter.
class unprivileged_run {
  public:
    unprivileged_run()
    {
        const std::optional<user_ids> u = unprivileged();
        if (!u)
            return;
        user_ = *u;
        std::filesystem::permissions(dir_.path(""), std::filesystem::perms(0755));
        zelmu_ = copy(zelmu_path);
        emulator_ = copy(ZELMU_EMU_PATH);
        ok_ = true;
    }
    bool ok() const { return ok_; }
    const std::string &zelmu() const { return zelmu_; }
    const std::string &emulator() const { return emulator_; }
    start_options options() const
    {
        start_options o;
        if (getuid() == 0)
            o.user = user_;
        return o;
    }
    // A file or a port that the user may use.
    void give(const std::string &path) const
    {
        if (getuid() == 0 && chown(path.c_str(), user_.uid, user_.gid) != 0)
            throw std::runtime_error("cannot chown " + path);
    }
    std::string file(const std::string &name, const bytes &content) const
    {
        std::string path = dir_.file(name, content);
        std::filesystem::permissions(path, std::filesystem::perms(0644));
        return path;
    }
    // A folder that the user may write into.
    std::string folder(const std::string &name) const
    {
        std::string path = dir_.path(name);
        std::filesystem::create_directory(path);
        give(path);
        return path;
    }
    // The errno of an open of path as the user: 0 when it opened.
    int open_error_of(const std::string &path) const
    {
        const pid_t pid = fork();
        if (pid == 0) {
            if (getuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setresgid(user_.gid, user_.gid, user_.gid) != 0 ||
                 setresuid(user_.uid, user_.uid, user_.uid) != 0))
                _exit(255);
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            _exit(fd >= 0 ? 0 : errno);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    }

  private:
    std::string copy(const std::string &program) const
    {
        std::string to = dir_.path(base_name(program));
        std::filesystem::copy_file(program, to);
        std::filesystem::permissions(to, std::filesystem::perms(0755));
        return to;
    }

    scratch dir_;
    user_ids user_{};
    bool ok_ = false;
    std::string zelmu_, emulator_;
};

// A lock of another user's live process: zelmu may not signal that
// process (EPERM), and it lives all the same. PID 1 is root's and lives
// as long as the system does. The file itself is the user's, as where the
// lock folder has no sticky bit and a lock group may remove any lock: only
// the PID tells that the lock holds.
TEST(uucp_lock, of_another_users_live_process_refuses_an_unprivileged_run)
{
    unprivileged_run as;
    if (!as.ok())
        GTEST_SKIP() << "no unprivileged user to run as";
    pty_peer peer;
    as.give(peer.path());
    const std::string lock = uucp_lock(peer.path());
    write_text(lock, hdb_pid(1));
    ASSERT_EQ(text_of(lock), hdb_pid(1)) << "cannot write " << lock;
    as.give(lock);

    peer.start();
    started zelmu(as.zelmu(), {peer.path(), "-t"}, as.options());
    const finished r = zelmu.finish();
    const std::vector<session> sessions = peer.stop();
    const std::string left = text_of(lock);
    std::filesystem::remove(lock);

    EXPECT_EQ(r.out, head(peer.path(), " test") + "\n" + open_error);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(sessions.empty()) << "the port was opened";
    EXPECT_EQ(left, hdb_pid(1));
}

// The bytes a process has written so far, as /proc/PID/io counts them.
long written_by(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        long count = -1;
        io >> count;
        if (key == "wchar:")
            return count;
    }
    return -1;
}

// Holds zelmu in each of its settles' waits once, whenever it gets there:
// a thread of its own looks every few milliseconds whether zelmu waits in
// select(), which on a pty it calls in a settle alone (in_select), and
// where it does, stops it there and runs then() with zelmu held. No moment
// is set for the catch, so a machine that lets zelmu reach its wait late
// only makes it come later; the thread takes the lowest real-time
// priority where it may, as the peer does, to be scheduled within the
// settle's second. The settles are told apart by what zelmu has written so
// far: a frame comes between two of them, nothing within one. The same
// looks time each wait caught, from the first look that found zelmu in it
// to the last, less the hold: at most the wait zelmu made, however late it
// came to it or went on after it. Until zelmu's end, which join() waits
// for without reaping zelmu, so that its PID names no other process
// meanwhile.
class settle_holder {
  public:
    settle_holder(pid_t pid, std::function<void()> then)
        : thread_([this, pid, then = std::move(then)] { hold(pid, then); })
    {
    }
    ~settle_holder()
    {
        if (thread_.joinable())
            thread_.join();
    }
    settle_holder(const settle_holder &) = delete;
    settle_holder &operator=(const settle_holder &) = delete;

    // How long zelmu waited in each settle caught, in order, in seconds.
    std::vector<double> join()
    {
        thread_.join();
        return waits_;
    }

  private:
    void hold(pid_t pid, const std::function<void()> &then)
    {
        using clock = std::chrono::steady_clock;
        sched_param p{};
        p.sched_priority = sched_get_priority_min(SCHED_FIFO);
        sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p);
        std::vector<long> caught; // what zelmu had written in each settle caught
        // The wait the looks are in: from the first look and to the last
        // that found zelmu in it, at what zelmu had written, how long it
        // was held there, whether it is one caught.
        bool inside = false, timed = false;
        clock::time_point since{}, last{};
        long at = -1;
        clock::duration held{};
        const auto timed_end = [&] {
            if (inside && timed)
                waits_.push_back(std::chrono::duration<double>(last - since - held).count());
            inside = timed = false;
        };
        for (siginfo_t end{};
             waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED | WNOHANG | WNOWAIT) == 0 && end.si_pid == 0;
             end = {}) {
            const bool waits = in_select(pid);
            const long written = written_by(pid);
            if (inside && (!waits || written != at))
                timed_end();
            if (waits && !inside) {
                inside = true;
                since = clock::now();
                at = written;
            }
            if (waits)
                last = clock::now();
            if (inside && !timed && std::find(caught.begin(), caught.end(), at) == caught.end() &&
                kill(pid, SIGSTOP) == 0) {
                const clock::time_point stopped = clock::now();
                siginfo_t info{};
                waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT);
                if (in_select(pid) && written_by(pid) == at) {
                    caught.push_back(at);
                    then();
                    held = clock::now() - stopped;
                    timed = true;
                }
                kill(pid, SIGCONT);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        timed_end();
    }

    std::vector<double> waits_;
    std::thread thread_;
};

// While zelmu holds the port, no other program opens it (EBUSY), not even
// one that takes no lock of any kind; zelmu's own reopen in each settle
// still works, and after the run the port is free again. A pty shows what
// a serial port does while another descriptor stays open on it: the
// exclusive mark outlives a close.
TEST(exclusive, keeps_out_a_second_opener_but_not_zelmus_own_reopen)
{
    unprivileged_run as;
    if (!as.ok())
        GTEST_SKIP() << "no unprivileged user to run as";
    const bytes image = sample_image(64);
    const std::string path = as.file("fw.bin", image);
    // A run is tried again where a settle went by uncaught: then no second
    // opener was tried in it. That takes a machine that kept a real-time
    // thread from the CPU for a second; three such runs are a harness
    // failure.
    for (int attempt = 0; attempt < 3; ++attempt) {
        pty_peer peer;
        as.give(peer.path());
        std::vector<int> second; // a second opener's errno in each settle

        peer.start();
        started zelmu(as.zelmu(), {peer.path(), "-e", "-w", "-v", path}, as.options());
        settle_holder holder(zelmu.pid(), [&] { second.push_back(as.open_error_of(peer.path())); });
        const std::vector<double> waits = holder.join();
        const finished r = zelmu.finish();
        const std::vector<session> sessions = peer.stop();

        EXPECT_EQ(r.out, head(peer.path(), " erase write verify") + file_lines(path, 64) +
                             "\n   erasing...\n   writing...\n" + sent(64) + "   verifying...\n" + sent(64) +
                             "\n");
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(sessions.size(), 3u);
        EXPECT_EQ(sessions[0].bytes, frame(op_erase));
        EXPECT_EQ(sessions[1].bytes, frame(op_write, image));
        EXPECT_EQ(sessions[2].bytes, frame(op_verify, image));
        EXPECT_EQ(as.open_error_of(peer.path()), 0) << "the port is still held after the run";
        for (std::size_t k : {1, 2})
            EXPECT_GE(sessions[k].first_byte - sessions[k - 1].last_byte, settle_gap) << "settle " << k;
        EXPECT_GE(r.seconds, 2.0);
        if (second.size() != 2 || waits.size() != 2)
            continue;
        // What a late machine adds to a settle around its wait (the close,
        // the reopen, the next write) is not the settle's; the wait alone
        // tells one that waits a second time.
        for (std::size_t k : {0, 1})
            EXPECT_LE(waits[k], settle_max) << "the wait of settle " << k + 1;
        // Each settle kept the second opener out, tried with zelmu held in it.
        for (int e : second)
            EXPECT_EQ(e, EBUSY);
        return;
    }
    FAIL() << "zelmu was not caught in both settles, 3 tries";
}

// Each of the three locks alone keeps zelmu out of a port that another
// program holds, before a byte is written: a flock on the port (picocom,
// tio, pyserial with exclusive=True), a lock file of a live process
// (minicom, cu), and the exclusive mark on a descriptor that stays open
// (which keeps out only openers without CAP_SYS_ADMIN, so zelmu runs as a
// user without root). Only the one lock is held in each case. As root
// (sudo zelmu) the open passes the mark: zelmu must see it on the
// descriptor, and leave it standing, for it is the other program's.
class held_by_one_lock : public testing::TestWithParam<std::string> {};

TEST_P(held_by_one_lock, refuses_zelmu_and_the_port_gets_no_byte)
{
    const bool as_root = GetParam() == "exclusive_to_root";
    if (as_root && getuid() != 0)
        GTEST_SKIP() << "needs root, whose open passes the exclusive mark";
    unprivileged_run as;
    if (!as.ok() && GetParam() == "exclusive")
        GTEST_SKIP() << "no unprivileged user to run as";
    pty_peer peer; // not started: the master keeps what arrives
    as.give(peer.path());
    const std::string lock = uucp_lock(peer.path());
    int holder = -1;
    if (GetParam() == "uucp_lock") {
        write_text(lock, hdb_pid(getpid()));
        as.give(lock); // the user may remove it: only the PID tells that it holds
    } else {
        holder = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(GetParam() == "flock" ? flock(holder, LOCK_EX | LOCK_NB) : ioctl(holder, TIOCEXCL), 0);
    }

    started zelmu(as.ok() && !as_root ? as.zelmu() : zelmu_path, {peer.path(), "-t"},
                  as_root ? start_options{} : as.options());
    const finished r = zelmu.finish();
    const std::string left = std::filesystem::exists(lock) ? text_of(lock) : "";
    std::filesystem::remove(lock);
    int still_exclusive = 0;
    if (holder >= 0) {
        EXPECT_EQ(ioctl(holder, TIOCGEXCL, &still_exclusive), 0);
        close(holder);
    }

    EXPECT_EQ(r.out, head(peer.path(), " test") + "\n" + open_error);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(unread(peer), "") << "bytes reached the port";
    EXPECT_EQ(left, GetParam() == "uucp_lock" ? hdb_pid(getpid()) : "") << "the lock file";
    EXPECT_EQ(still_exclusive != 0, GetParam().starts_with("exclusive")) << "the other program's mark";
}

INSTANTIATE_TEST_SUITE_P(alone, held_by_one_lock,
                         testing::Values("flock", "uucp_lock", "exclusive", "exclusive_to_root"),
                         [](const testing::TestParamInfo<std::string> &i) { return i.param; });

// A signal that ends the run in a settle, as a user without root: the pty
// outlives zelmu while its master is open, and with it the exclusive mark,
// which would refuse the user's every next run; the lock file would stay
// too. zelmu gives both back and still dies by the signal. Ctrl-C, a
// closed pipe on stdout (`zelmu ... | head -3`), a caller's alarm or
// timeout, the user signals, a real-time one: every signal that ends a
// process by default.
class exclusive : public testing::TestWithParam<int> {};

TEST_P(exclusive, an_interrupted_run_gives_the_port_back)
{
    const int signal = GetParam();
    unprivileged_run as;
    if (!as.ok())
        GTEST_SKIP() << "no unprivileged user to run as";
    const std::string path = as.file("fw.bin", sample_image(64));
    pty_peer peer;
    as.give(peer.path());
    std::atomic<pid_t> pid{0};
    std::atomic<bool> interrupted{false};
    peer.on_settled = [&](std::size_t index) {
        if (index == 1)
            interrupted = held_in_the_settle(pid.load(), [&] { kill(pid.load(), signal); });
    };
    peer.start();
    started zelmu(as.zelmu(), {peer.path(), "-e", "-w", path}, as.options());
    pid.store(zelmu.pid());
    const finished r = zelmu.finish();
    ASSERT_TRUE(interrupted) << "the settle was not caught";

    EXPECT_EQ(r.signal, signal) << "status " << r.status;
    EXPECT_EQ(r.out, head(peer.path(), " erase write") + file_lines(path, 64) + "\n   erasing...\n");
    EXPECT_FALSE(std::filesystem::exists(uucp_lock(peer.path()))) << "the lock file was left";
    EXPECT_EQ(as.open_error_of(peer.path()), 0) << "the port is still exclusive";
    started next(as.zelmu(), {peer.path(), "-t"}, as.options());
    const finished n = next.finish();
    peer.stop();
    EXPECT_EQ(n.status, 0) << n.out;
}

INSTANTIATE_TEST_SUITE_P(ending, exclusive,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                         SIGXFSZ, SIGRTMIN + 1, SIGRTMAX),
                         [](const testing::TestParamInfo<int> &i) {
                             const char *name = sigabbrev_np(i.param);
                             return name != nullptr ? std::string(name) : "RT" + std::to_string(i.param);
                         });

// The lock is made under a temporary name of its own first, which no run
// leaves behind: taken, refused by a live lock file, refused by a flock,
// or ended by a signal while the name stands. `ulimit -f 0` puts one
// there: its SIGXFSZ comes at the first byte written to a file, the PID
// into the lock file made under that name.
TEST(uucp_lock, leaves_no_temporary_file)
{
    const auto left_by = [](pid_t pid) {
        const std::string prefix = "LTMP." + std::to_string(pid) + ".";
        std::vector<std::string> left;
        for (const auto &e : std::filesystem::directory_iterator("/run/lock"))
            if (e.path().filename().string().rfind(prefix, 0) == 0)
                left.push_back(e.path().filename().string());
        return left;
    };
    for (const char *how : {"taken", "a live lock file", "a flock", "a signal at its making"}) {
        SCOPED_TRACE(how);
        pty_peer peer;
        const std::string lock = uucp_lock(peer.path());
        int holder = -1;
        if (std::string(how) == "a live lock file")
            write_text(lock, hdb_pid(1));
        if (std::string(how) == "a flock") {
            holder = open(peer.path().c_str(), O_RDWR | O_NOCTTY);
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        std::atomic<pid_t> pid{0};
        if (std::string(how) == "a signal at its making") {
            start_options o;
            o.file_size = 0;
            started zelmu(zelmu_path, {peer.path(), "-t"}, o);
            const finished r = zelmu.finish();
            EXPECT_EQ(r.signal, SIGXFSZ) << "status " << r.status << r.out;
            EXPECT_FALSE(std::filesystem::exists(lock)) << "the lock file was left";
            pid.store(zelmu.pid());
        } else {
            const finished r = run(zelmu_path, {peer.path(), "-t"}, &pid);
            EXPECT_EQ(r.status, std::string(how) == "taken" ? 0 : 1) << r.out;
        }
        EXPECT_EQ(left_by(pid.load()), std::vector<std::string>{});
        if (holder >= 0)
            close(holder);
        std::filesystem::remove(lock);
    }
}

// The same through the programmer emulator, which makes its pty as the
// user and holds its master for the whole run.
TEST(exclusive, an_unprivileged_run_programs_the_emulated_chip)
{
    unprivileged_run as;
    if (!as.ok())
        GTEST_SKIP() << "no unprivileged user to run as";
    const bytes image = sample_image(144);
    const std::string path = as.file("fw.bin", image);
    const std::string flash = as.folder("chip") + "/chip.bin";
    started emu(as.emulator(), {"--flash", flash, "--", as.zelmu(), "{port}", "-e", "-w", "-v", path},
                as.options());
    const finished r = emu.finish();

    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nzelmu-emu: verdict OK: 3 frames, all well formed, every verify matched\n"),
              std::string::npos)
        << r.out;
    bytes expected = image;
    expected.resize(2048, 0xFF);
    EXPECT_EQ(read_file(flash), expected);
}

// Terminals that are no ports pass for ttys: /dev/ptmx would make a fresh
// pty that nobody reads and "program" it with status 0; /dev/tty is the
// user's own terminal. Both are refused by their device number.
TEST(not_a_port, ptmx_is_refused)
{
    scratch dir;
    const std::string image = dir.file("fw.bin", sample_image(32));
    const finished r = run(zelmu_path, {"/dev/ptmx", "-e", "-w", "-v", image});
    EXPECT_EQ(r.out, head("/dev/ptmx", " erase write verify") + file_lines(image, 32) + "\n" + open_error);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

// zelmu started on a terminal, with the port typed as /dev/tty or as the
// terminal's own name (`zelmu $(tty) -t`): the frames would go into that
// terminal, and it would be left raw. The terminal is a pty of the test's,
// so no real one is ever written to.
TEST(not_a_port, the_controlling_terminal_by_any_name_is_refused_and_gets_no_frame)
{
    pty_peer terminal; // not started: the master keeps what arrives
    for (const std::string &name : {std::string("/dev/tty"), terminal.path()}) {
        SCOPED_TRACE(name);
        start_options o;
        o.terminal = terminal.path();
        started zelmu(zelmu_path, {name, "-t"}, o);
        const finished r = zelmu.finish();

        EXPECT_EQ(r.out, head(name, " test") + "\n" + open_error);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(unread(terminal), "") << "the terminal received bytes";
    }
}

// A refused run leaves the port as it found it: the output another program
// has queued on it, not yet read by the far end, is all still there. A
// flush on a tty would empty the port's one queue, whoever wrote it.
TEST(refused, leaves_the_holders_queued_output_whole)
{
    pty_peer peer; // not started: the master keeps what arrives
    const int holder = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    termios raw = working_settings(peer.settings());
    tcsetattr(holder, TCSANOW, &raw);
    const std::string queued(11776, 'q');
    ASSERT_EQ(write(holder, queued.data(), queued.size()), static_cast<ssize_t>(queued.size()));

    const finished r = run(zelmu_path, {peer.path(), "-t"});
    EXPECT_EQ(r.out, head(peer.path(), " test") + "\n" + open_error);
    EXPECT_EQ(r.status, 1);
    std::size_t arrived = 0;
    char chunk[4096];
    for (ssize_t n; (n = read(peer.master(), chunk, sizeof chunk)) > 0;)
        arrived += static_cast<std::size_t>(n);
    EXPECT_EQ(arrived, queued.size()) << "the holder's output was thrown away";
    close(holder);
}

// Where the system gives no timer (RLIMIT_SIGPENDING spent: timer_create
// fails with EAGAIN), nothing could end a wait on a stalled line: the run
// does not begin, and says so at once.
TEST(refused, without_a_timer_before_anything_is_written)
{
    pty_peer peer;
    start_options o;
    o.sigpending = 0;
    peer.start();
    started zelmu(zelmu_path, {peer.path(), "-t"}, o);
    const finished r = zelmu.finish();
    const std::vector<session> sessions = peer.stop();

    EXPECT_EQ(r.out, head(peer.path(), " test") + "\n" + open_error);
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.seconds, 1.0);
    for (const session &s : sessions)
        EXPECT_TRUE(s.bytes.empty()) << "bytes reached the port";
    EXPECT_FALSE(std::filesystem::exists(uucp_lock(peer.path()))) << "the lock was left";
}

} // namespace
