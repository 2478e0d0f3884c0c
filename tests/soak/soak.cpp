// SPDX-License-Identifier: MIT
// The soak: zelmu run many times against zelmu-emu on pseudo-terminals,
// several ports at once, each run with its actions, image and fault drawn
// at random (plan.h), and every run's invariants checked (check.h).
//
// Each run has an emulator and a pty of its own, a fresh chip kept in a
// flash file, and a folder for its image and log. The driver starts zelmu,
// sleeps while reading its output until the fault's moment, applies the
// fault (a signal; a stop of zelmu or of the emulator, which stops the
// peer reading; the emulator's end, which closes the master; a sharer of
// the port or of its lock file; a second zelmu), and waits for the end. A
// run that outlives every bound is killed and counted as a violation. The
// port and the lock folder are looked at before the emulator is stopped,
// so that the pty still exists. Holders of the port are this program run
// again with --hold, so that they are processes of their own.
//
// Usage: soak [--ports N] [--seed S] [--runs N] [--only N] [--faults KIND,...]
// Prints the figures last: runs, faults by kind, invariants checked,
// violations and the seed; exits 1 on any violation.

#include "check.h"
#include "emulator_server.h"
#include "launch.h"
#include "plan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <getopt.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct settings {
    unsigned ports = 16;
    std::uint64_t seed = 0;
    std::uint64_t runs = 100;
    long only = -1;
    std::vector<fault> kinds; // the faults drawn
};

// Gives the soak a lock folder and pseudo-terminals of its own, where it
// may (root): in a mount namespace of its own, a tmpfs on /run/lock and a
// new devpts instance. On a shared machine other programs' tests make and
// drop ptys and lock files too; a pty number that one of them takes the
// moment the soak's emulator ends, or a lock file that its clean-up removes
// after the soak's emulator got that number, would show up as zelmu's
// fault. Whether it did.
bool isolate()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("soak", "/run/lock", "tmpfs", 0, "mode=1777") == 0 &&
           mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") == 0 &&
           mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) == 0;
}

// Sleeps until zelmu has run for when seconds or has ended, reading its
// output meanwhile.
void wait_until(started &z, double when)
{
    while (z.seconds() < when && z.running())
        if (!z.read_until(std::string(1, '\0'), when))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The port's settings and exclusive mark, looked at through an open of its
// own that writes nothing; false where the port is gone.
bool look_at(const std::string &port, termios &t, bool *exclusive)
{
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int mark = 0;
    const bool ok = tcgetattr(fd, &t) == 0 && (exclusive == nullptr || ioctl(fd, TIOCGEXCL, &mark) == 0);
    if (exclusive != nullptr)
        *exclusive = mark != 0;
    close(fd);
    return ok;
}

// Opens the port for call(fd) and closes it again: whether the call
// returned 0.
template <typename F> bool tty_call(const std::string &port, F call)
{
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = call(fd) == 0;
    close(fd);
    return ok;
}

// The driver's own files are opened close-on-exec, as every descriptor of
// it is: one that another thread has open at a fork would be inherited by
// that zelmu, and RLIMIT_NOFILE 4 leaves no room for it.
std::string read_all(const std::string &path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char chunk[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    if (fd >= 0)
        close(fd);
    return text;
}

void write_all(const std::string &path, const void *data, std::size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        throw std::runtime_error("cannot write " + path);
    close(fd);
}

// What stands under the lock's name: "" for nothing, else its kind and
// its text or target. zelmu may take a link away between the lstat()
// and the read of its target: the name is then looked at again.
std::string under_name(const std::string &lock)
{
    for (;;) {
        struct stat st {};
        if (lstat(lock.c_str(), &st) != 0)
            return "";
        if (S_ISFIFO(st.st_mode))
            return "fifo";
        if (!S_ISLNK(st.st_mode))
            return "file " + read_all(lock);
        std::error_code error;
        const fs::path target = fs::read_symlink(lock, error);
        if (!error)
            return "link " + target.string();
        // Gone, or no link any more.
        if (error != std::errc::no_such_file_or_directory && error != std::errc::invalid_argument)
            throw fs::filesystem_error("read_symlink", lock, error);
    }
}

// A PID that no process has: a child's, once it is gone.
pid_t dead_pid()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

// What the fault puts under the lock's name, made beside it and renamed
// into place, so that a file zelmu holds there is replaced at once. What
// the name shows afterwards, to see whether it is still that: the kind and
// the text or the link's target.
std::string place_foreign(fault f, const std::string &lock, const std::string &folder, std::uint64_t run)
{
    const std::string made = "/run/lock/soak." + std::to_string(getpid()) + "." + std::to_string(run);
    unlink(made.c_str());
    std::string text;
    switch (f) {
    case fault::lock_live:
        text = hdb_pid(getpid());
        break;
    case fault::lock_dead:
        text = hdb_pid(dead_pid());
        break;
    case fault::lock_garbage:
        text = "not a number\n";
        break;
    case fault::lock_fifo:
        mkfifo(made.c_str(), 0644);
        break;
    case fault::lock_symlink:
        symlink((folder + "/nowhere").c_str(), made.c_str());
        break;
    default:
        return "";
    }
    if (!text.empty())
        write_all(made, text.data(), text.size());
    rename(made.c_str(), lock.c_str());
    return under_name(lock);
}

bool temporaries_of(pid_t pid)
{
    const std::string prefix = "LTMP." + std::to_string(pid) + ".";
    std::error_code e;
    return std::any_of(
        fs::begin(fs::directory_iterator("/run/lock", e)), fs::directory_iterator{},
        [&](const fs::directory_entry &d) { return d.path().filename().string().rfind(prefix, 0) == 0; });
}

std::vector<std::string> actions_of(const plan &p)
{
    if (p.test)
        return {"test"};
    std::vector<std::string> a;
    if (p.erase)
        a.emplace_back("erase");
    if (p.write)
        a.emplace_back("write");
    if (p.verify)
        a.emplace_back("verify");
    return a;
}

// How late the machine lets a thread wake: a thread that sleeps 20 ms at a
// time notes each wake more than 100 ms late. What it noted during a run
// is time that the machine held the run's processes.
class machine_clock {
  public:
    using time = std::chrono::steady_clock::time_point;
    machine_clock() : thread_([this] { watch(); }) {}
    ~machine_clock()
    {
        stop_ = true;
        thread_.join();
    }
    machine_clock(const machine_clock &) = delete;
    machine_clock &operator=(const machine_clock &) = delete;

    // The seconds of lateness noted from from to to.
    double stalled(time from, time to) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        double sum = 0;
        for (const auto &[at, late] : late_)
            if (at >= from && at <= to + std::chrono::seconds(1))
                sum += late;
        return sum;
    }

  private:
    void watch()
    {
        constexpr auto nap = std::chrono::milliseconds(20);
        while (!stop_) {
            const time before = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(nap);
            const time after = std::chrono::steady_clock::now();
            const double late = std::chrono::duration<double>(after - before - nap).count();
            if (late > 0.1) {
                std::lock_guard<std::mutex> lock(mutex_);
                late_.emplace_back(after, late);
            }
        }
    }

    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::pair<time, double>> late_;
    std::thread thread_;
};

struct run_result {
    run_findings v;
    bool applied = false; // the fault hit a running zelmu, or was there before it
    std::string outcome;  // how zelmu ended: "status 0", "signal 15"
};

class soak {
  public:
    explicit soak(const settings &s, bool isolated) : s_(s), isolated_(isolated)
    {
        char folder[] = "/tmp/zelmu-soak.XXXXXX";
        if (mkdtemp(folder) == nullptr)
            throw std::runtime_error("no folder");
        folder_ = folder;
        self_ = fs::read_symlink("/proc/self/exe").string();
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            !look_at(ptsname(master), fresh_, nullptr))
            throw std::runtime_error("no pty to look at");
        close(master);
    }
    ~soak()
    {
        if (violations_ == 0)
            fs::remove_all(folder_);
        else
            std::printf("the violations' runs are kept in %s\n", folder_.c_str());
    }

    int go();

  private:
    run_result one(std::uint64_t number);
    void record(std::uint64_t number, const plan &p, const run_result &r);

    settings s_;
    bool isolated_;
    std::string folder_, self_;
    termios fresh_{}; // a new pty's settings
    std::atomic<std::uint64_t> next_{0};
    std::mutex mutex_;
    std::uint64_t done_ = 0, violations_ = 0, checked_ = 0;
    std::map<std::string, std::map<std::string, std::uint64_t>> faults_; // by kind, by outcome
    std::uint64_t unjudged_ = 0;
    machine_clock clock_;
};

run_result soak::one(std::uint64_t number)
{
    run_result out;
    run_findings &v = out.v;
    const plan p = draw(s_.seed, number, s_.kinds);
    const std::string dir = folder_ + "/run-" + std::to_string(number);
    fs::create_directories(dir);
    const std::string image = dir + "/image.bin", flash = dir + "/flash.bin", log_path = dir + "/log.json";
    write_all(image, p.image.data(), p.image.size());

    // An emulator on a pty of its own whose lock name is free: a pty number
    // that another program's test left a lock file for is passed over.
    std::unique_ptr<served_emulator> emu;
    std::string port, lock;
    for (int attempt = 0; attempt < 5 && port.empty(); ++attempt) {
        emu = std::make_unique<served_emulator>(
            std::vector<std::string>{"-c", "4051", "-f", flash, "-l", log_path});
        std::string line;
        if (!emu->next_line(line, std::chrono::seconds(20)) || line.find(" on /dev/") == std::string::npos)
            break;
        port = line.substr(line.find(" on ") + 4);
        lock = uucp_lock(port);
        if (!under_name(lock).empty())
            port.clear();
    }
    v.expect(!port.empty(), "no emulator with a free port");
    if (port.empty())
        return out;

    observed o;
    o.main.actions = actions_of(p);
    o.main.image_size = p.image.size();
    // The settings zelmu finds are those of every new pty; the port is not
    // opened to see them, as an opener just before zelmu's open can come in
    // one read with zelmu's first bytes at a busy emulator.
    o.before = fresh_;
    const bool before = p.at == 0;
    const bool sharer = p.fault == fault::flock_holder || p.fault == fault::exclusive_holder;
    const bool lock_fault = p.fault >= fault::lock_live && p.fault <= fault::lock_garbage;
    std::string foreign;
    std::unique_ptr<started> holder;
    auto start_holder = [&] {
        holder = std::make_unique<started>(
            self_,
            std::vector<std::string>{"--hold", p.fault == fault::flock_holder ? "flock" : "exclusive", port});
    };
    if (before && sharer) {
        start_holder();
        v.expect(holder->read_until("held\n", 20), "the holder did not take the port");
        o.holder_exclusive = p.fault == fault::exclusive_holder;
        out.applied = true;
    }
    if (before && lock_fault) {
        foreign = place_foreign(p.fault, lock, dir, number);
        out.applied = true;
    }

    start_options so;
    int reader_end = -1;
    std::thread reader;
    if (p.fault == fault::stdout_closed) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        so.standard_output = ends[1];
        reader_end = ends[0];
        o.main.output_seen = false;
        out.applied = true;
    } else if (p.fault == fault::stdout_full) {
        so.standard_output = open("/dev/full", O_WRONLY | O_CLOEXEC);
        o.main.output_seen = false;
        out.applied = true;
    } else if (p.fault == fault::stdout_file) {
        so.standard_output = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        out.applied = true;
    } else if (p.fault == fault::few_files) {
        so.files = 4;
        out.applied = true;
    }
    if (p.fault == fault::stdout_closed) {
        // Reads so many lines, then closes its end, as `| head -N` does.
        if (p.lines == 0) {
            close(reader_end);
        } else {
            reader = std::thread([fd = reader_end, lines = p.lines] {
                int seen = 0;
                char c;
                while (seen < lines && read(fd, &c, 1) == 1)
                    seen += c == '\n';
                close(fd);
            });
        }
    }
    std::vector<std::string> args{port};
    const auto rest = p.arguments(image);
    args.insert(args.end(), rest.begin(), rest.end());
    const auto began = std::chrono::steady_clock::now();
    auto z = std::make_unique<started>(ZELMU_PATH, args, so);
    if (so.standard_output >= 0)
        close(so.standard_output);

    // The fault at its moment.
    wait_until(*z, p.at);
    std::unique_ptr<started> other;
    const bool running = z->running();
    if (running && !before) {
        switch (p.fault) {
        case fault::ending_signal:
        case fault::harmless_signal:
        case fault::kill:
            o.signal_delivered = kill(z->pid(), p.fault == fault::kill ? SIGKILL : p.signal) == 0;
            out.applied = o.signal_delivered;
            break;
        case fault::stop_and_go:
            kill(z->pid(), SIGSTOP);
            std::this_thread::sleep_for(std::chrono::duration<double>(p.length));
            kill(z->pid(), SIGCONT);
            out.applied = true;
            break;
        case fault::stall: {
            // The line stops, as at an XOFF: the pty takes no more bytes.
            // (A peer that only stops reading stalls nothing: the pty holds
            // 64 KB, more than any frame.)
            // The mark stays with the tty after the close.
            out.applied = tty_call(port, [](int fd) { return tcflow(fd, TCOOFF); });
            wait_until(*z, p.at + p.length);
            tty_call(port, [](int fd) { return tcflow(fd, TCOON); });
            break;
        }
        case fault::hang_up:
            // The line hangs up, as at a lost carrier or an unplugged
            // adapter: every open descriptor of the port is dead from here
            // on, and a new open works again. (Closing the master instead
            // frees the pty's number, and a run on another pty that gets
            // it would take this zelmu's next reopen.)
            out.applied = o.lossy = tty_call(port, [](int fd) { return ioctl(fd, TIOCVHANGUP); });
            break;
        case fault::flock_holder:
            start_holder();
            out.applied = true;
            break;
        case fault::lock_live:
        case fault::lock_dead:
        case fault::lock_fifo:
        case fault::lock_symlink:
        case fault::lock_garbage:
            // Whether zelmu held the name yet: a stale file put there before
            // it took its lock is one it may take over.
            o.foreign_before_lock = under_name(lock).empty();
            foreign = place_foreign(p.fault, lock, dir, number);
            out.applied = true;
            break;
        case fault::second_zelmu:
            other = std::make_unique<started>(ZELMU_PATH, std::vector<std::string>{port, "-t"});
            out.applied = true;
            break;
        default:
            break;
        }
    }
    // Every bound passed and 20 s more: hung.
    const double bound = p.wire_seconds() + p.settles() + 10 + 5 + 20 + p.length;
    wait_until(*z, bound);
    v.expect(!z->running(), "zelmu still running after " + std::to_string(bound) + " s");
    if (z->running())
        kill(z->pid(), SIGKILL);
    o.main.result = z->finish();
    if (reader.joinable())
        reader.join();
    if (p.fault == fault::stdout_file)
        o.main.result.out = read_all(dir + "/out");
    const std::string left = under_name(lock);
    o.main.lock_file_left = left == "file " + hdb_pid(z->pid());
    o.main.temporary_left = temporaries_of(z->pid());
    if (other) {
        o.other = zelmu_run{other->finish(), true, {"test"}, 0, false, false};
    } else if (p.fault == fault::kill) {
        // The next run on the port takes the stale lock over, once the
        // chip is done with the last frame (busy for half a second). A
        // serial port's last close frees its tty and the killed run's
        // exclusive mark with it; a pty's tty lives on while its master is
        // open, mark and all, which root's next run would rightly refuse as
        // another program's: the soak takes it off, as that close would.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        tty_call(port, [](int fd) { return ioctl(fd, TIOCNXCL); });
        other = std::make_unique<started>(ZELMU_PATH, std::vector<std::string>{port, "-t"});
        o.other = zelmu_run{other->finish(), true, {"test"}, 0, false, false};
    }
    if (other) {
        const std::string now = under_name(lock);
        o.other->lock_file_left = now == "file " + hdb_pid(other->pid());
        o.other->temporary_left = temporaries_of(other->pid());
    }
    if (lock_fault && !foreign.empty()) {
        // A file there before zelmu that names no live process is taken over.
        const bool taken_over = (before || o.foreign_before_lock) &&
                                (p.fault == fault::lock_dead || p.fault == fault::lock_garbage);
        o.foreign_placed = !taken_over;
        const std::string now = under_name(lock);
        o.foreign_intact = now == foreign;
        if (taken_over && before)
            v.expect(now.empty() || now == left, "a stale lock file was not taken over");
    }
    {
        o.port_seen = look_at(port, o.after, &o.exclusive);
        v.expect(o.port_seen, "the port could not be opened after the run");
    }
    holder.reset();
    // Whatever stands under the name now is the soak's to clear.
    unlink(lock.c_str());
    {
        o.emulator_status = emu->stop().second;
    }
    std::istringstream lines(read_all(log_path));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            o.log.push_back(nlohmann::json::parse(line, nullptr, false));
    if (fs::exists(flash)) {
        const std::string f = read_all(flash);
        o.flash = std::vector<unsigned char>(f.begin(), f.end());
    } else {
        o.flash = std::vector<unsigned char>(4096, 0xFF); // no frame saved: an erased chip
    }
    o.machine_stall = clock_.stalled(began, std::chrono::steady_clock::now());
    check(p, o, v);
    out.outcome = o.main.result.signal != 0 ? "signal " + std::to_string(o.main.result.signal)
                                            : "status " + std::to_string(o.main.result.status);
    if (v.violations.empty())
        fs::remove_all(dir);
    return out;
}

void soak::record(std::uint64_t number, const plan &p, const run_result &r)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    checked_ += r.v.checked;
    unjudged_ += r.v.frames_unjudged ? 1 : 0;
    const std::string outcome = r.outcome.empty() ? "not run" : r.outcome;
    if (r.applied || p.fault == fault::none)
        ++faults_[fault_name(p.fault)][outcome];
    else
        ++faults_[std::string(fault_name(p.fault)) + ", after the run had ended"][outcome];
    if (!r.v.violations.empty()) {
        ++violations_;
        std::printf("VIOLATION in run %llu: %s\n", static_cast<unsigned long long>(number),
                    p.describe().c_str());
        for (const std::string &what : r.v.violations)
            std::printf("  %s\n", what.c_str());
        std::printf("  replay: soak --seed %llu --only %llu\n", static_cast<unsigned long long>(s_.seed),
                    static_cast<unsigned long long>(number));
    }
    if (done_ % 500 == 0)
        std::printf("... %llu runs, %llu violations\n", static_cast<unsigned long long>(done_),
                    static_cast<unsigned long long>(violations_));
    std::fflush(stdout);
}

int soak::go()
{
    std::printf("soak: seed %llu, %u ports, %s\n", static_cast<unsigned long long>(s_.seed), s_.ports,
                isolated_ ? "a lock folder and ptys of its own" : "the machine's lock folder and ptys");
    std::fflush(stdout);
    const std::uint64_t first = s_.only >= 0 ? static_cast<std::uint64_t>(s_.only) : 0;
    const std::uint64_t end = s_.only >= 0 ? first + 1 : s_.runs;
    next_ = first;
    std::vector<std::thread> workers;
    for (unsigned k = 0; k < s_.ports; ++k)
        workers.emplace_back([&] {
            for (std::uint64_t n; (n = next_++) < end;) {
                run_result r;
                try {
                    r = one(n);
                } catch (const std::exception &e) {
                    r.v.expect(false, std::string("the driver failed: ") + e.what());
                }
                record(n, draw(s_.seed, n, s_.kinds), r);
            }
        });
    for (auto &w : workers)
        w.join();
    std::printf("runs: %llu\nfaults by kind, and how zelmu ended:\n", static_cast<unsigned long long>(done_));
    for (const auto &[name, outcomes] : faults_) {
        std::uint64_t all = 0;
        std::string how;
        for (const auto &[outcome, count] : outcomes) {
            all += count;
            how += (how.empty() ? "" : ", ") + outcome + " x" + std::to_string(count);
        }
        std::printf("  %s: %llu (%s)\n", name.c_str(), static_cast<unsigned long long>(all), how.c_str());
    }
    std::printf("runs whose frames went unjudged (the machine stalled 1 s or more, or a stopped zelmu's line "
                "sampled before its settings): %llu\n",
                static_cast<unsigned long long>(unjudged_));
    std::printf("invariants checked: %llu\nviolations: %llu\nseed: %llu\n",
                static_cast<unsigned long long>(checked_), static_cast<unsigned long long>(violations_),
                static_cast<unsigned long long>(s_.seed));
    return violations_ == 0 && done_ == end - first ? 0 : 1;
}

// --hold flock|exclusive PORT: holds the port as another program would,
// says "held" once it does, and waits to be killed.
int hold_port(const std::string &kind, const std::string &port)
{
    int fd = -1;
    while ((fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0)
        usleep(1000);
    if (kind == "flock") {
        while (flock(fd, LOCK_EX | LOCK_NB) != 0) // kept trying, as tio and pyserial do
            usleep(1000);
    } else if (ioctl(fd, TIOCEXCL) != 0) {
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    for (;;)
        pause();
}

} // namespace

const char usage[] = "usage: soak [--ports N] [--seed S] [--runs N] [--only N] [--faults KIND,...]\n";

int main(int argc, char *argv[])
{
    if (argc == 4 && std::strcmp(argv[1], "--hold") == 0)
        return hold_port(argv[2], argv[3]);
    settings s;
    s.seed = std::random_device{}();
    enum { ports = 256, seed, runs, only, faults };
    std::string chosen;
    static const option long_options[] = {
        {"ports", required_argument, nullptr, ports},   {"seed", required_argument, nullptr, seed},
        {"runs", required_argument, nullptr, runs},     {"only", required_argument, nullptr, only},
        {"faults", required_argument, nullptr, faults}, {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "", long_options, nullptr)) != -1;) {
        switch (c) {
        case ports:
            s.ports = static_cast<unsigned>(std::strtoul(optarg, nullptr, 10));
            break;
        case seed:
            s.seed = std::strtoull(optarg, nullptr, 10);
            break;
        case runs:
            s.runs = std::strtoull(optarg, nullptr, 10);
            break;
        case only:
            s.only = std::strtol(optarg, nullptr, 10);
            break;
        case faults:
            chosen = optarg;
            break;
        default:
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (s.ports == 0)
        s.ports = 1;
    if (geteuid() != 0) {
        // Hang-ups, the stopped line and the looks at a port zelmu may have
        // left exclusive take CAP_SYS_ADMIN.
        std::puts("soak: skipped, it needs root");
        return 77;
    }
    // Every fault, or those named.
    for (int k = 0; k < static_cast<int>(fault::count) && chosen.empty(); ++k)
        s.kinds.push_back(static_cast<fault>(k));
    for (std::size_t at = 0; !chosen.empty() && at <= chosen.size();) {
        const std::size_t comma = std::min(chosen.find(',', at), chosen.size());
        fault f{};
        if (!fault_by_id(chosen.substr(at, comma - at), f)) {
            std::fprintf(stderr, "soak: no fault '%s'\n%s", chosen.substr(at, comma - at).c_str(), usage);
            return 2;
        }
        s.kinds.push_back(f);
        at = comma + 1;
    }
    // The signals are the soak's to send: one that its caller ignored
    // (nohup, a background job of a shell without job control) would stay
    // ignored in every zelmu it starts.
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2})
        std::signal(sig, SIG_DFL);
    // What the soak's caller left open (ctest does) is not zelmu's to
    // inherit: RLIMIT_NOFILE 4 leaves room for no descriptor but its own.
    std::error_code no_listing;
    std::vector<int> inherited;
    std::transform(fs::begin(fs::directory_iterator("/proc/self/fd", no_listing)), fs::directory_iterator{},
                   std::back_inserter(inherited), [](const fs::directory_entry &d) {
                       return static_cast<int>(std::strtol(d.path().filename().c_str(), nullptr, 10));
                   });
    for (int fd : inherited)
        if (fd > 2)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    try {
        soak driver(s, isolate());
        return driver.go();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "soak: %s\n", e.what());
        return 2;
    }
}
