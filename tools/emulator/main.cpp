// SPDX-License-Identifier: MIT
// zelmu-emu: a serial AT89Cx051 programmer played on a pseudo-terminal.
//
// The emulator holds the master side of a pty and offers the slave as the
// programmer's port. Everything a sender writes between an open and a close
// of the port is one session (see tests/peer); the frames in it are decoded
// and carried out on the emulated chip when the session ends, which for
// zelmu is the settle after an erase or a write, or the end of the run.
//
// What the device does, and what it reports, one line per frame:
// - erase: every cell becomes 0xFF;
// - write: payload byte k programs address k, clearing bits only;
// - verify: the payload is compared with the flash;
// - test: the payload must be exactly 0x01..0xFF;
// - anything else: a malformed frame, shown with its bytes.
// A frame that comes while the chip is still busy with an erase or a write,
// or over a line whose settings would turn it into garbage, is lost.

#include "chip.h"
#include "frames.h"
#include "pty_peer.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char placeholder[] = "{port}";
// How long the chip works after an erase or a write frame has ended.
constexpr double busy_seconds = 0.5;
constexpr int exit_usage = 2;

const char usage[] =
    "usage: zelmu-emu [--chip 1051|2051|4051] [--flash FILE] [--log FILE] [--no-line-check]\n"
    "                 [-- COMMAND...]\n"
    "Plays a serial AT89Cx051 programmer on a pseudo-terminal and prints its port.\n"
    "  --chip NAME   the chip in the socket: AT89C1051, AT89C2051 (default), AT89C4051\n"
    "  --flash FILE  the chip's flash, kept from run to run (a missing file is an erased chip)\n"
    "  --log FILE    also write every event as a JSON line to FILE\n"
    "  --no-line-check  do not judge the sender's line settings (for a sender that holds\n"
    "                the port open for its whole life, such as a virtual machine)\n"
    "  -- COMMAND    run COMMAND, with {port} replaced by the port, and exit when it ends:\n"
    "                with its status if it failed, else 0 if every frame was well formed and\n"
    "                every verify matched, 1 if not. Without a command, serve until stopped.\n";

// --- JSON lines -----------------------------------------------------------

struct field {
    const char *key;
    std::string value;
    bool quoted;
};
field str(const char *key, const std::string &v)
{
    return {key, v, true};
}
field num(const char *key, double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", v);
    return {key, text, false};
}
field flag(const char *key, bool v)
{
    return {key, v ? "true" : "false", false};
}

std::string quote(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json(const std::vector<field> &fields)
{
    std::string out = "{";
    for (const field &f : fields) {
        if (out.size() > 1)
            out += ",";
        out += quote(f.key) + ":" + (f.quoted ? quote(f.value) : f.value);
    }
    return out + "}";
}

// A printf-style wrapper keeps the compiler's format checks, which a
// parameter pack would lose.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) // NOLINT(cert-dcl50-cpp)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

// --- the line -------------------------------------------------------------

long baud(speed_t s)
{
    static const std::pair<speed_t, long> speeds[] = {
        {B0, 0},         {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},
        {B150, 150},     {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},
        {B1800, 1800},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
        {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
    };
    for (const auto &[code, rate] : speeds)
        if (code == s)
            return rate;
    return -1;
}

// What is wrong with the sender's settings for a programmer that listens at
// 1200 baud, 8 data bits, no parity; "" when nothing is. Two stop bits do
// no harm: the receiver takes the second one for idle line.
std::string line_problem(const termios &t)
{
    std::string problems;
    auto add = [&](const std::string &p) { problems += (problems.empty() ? "" : ", ") + p; };
    if (cfgetospeed(&t) != B1200)
        add(format("%ld baud", baud(cfgetospeed(&t))));
    if ((t.c_cflag & CSIZE) != CS8)
        add("fewer than 8 data bits");
    if (t.c_cflag & PARENB)
        add("parity on");
    if (t.c_oflag & OPOST)
        add("output processing on (the tty rewrites bytes)");
    return problems;
}

// --- the programmer -------------------------------------------------------

class programmer {
  public:
    programmer(chip &c, FILE *log, bool check_line) : chip_(c), log_(log), check_line_(check_line) {}

    void started(const std::string &port)
    {
        say(format("zelmu-emu: %s (%zu bytes of flash) on %s", chip_.model().name, chip_.model().flash_size,
                   port.c_str()),
            json({str("event", "start"), str("chip", chip_.model().name),
                  num("flash_size", static_cast<double>(chip_.model().flash_size)), str("port", port)}));
    }

    // Carries out what a session brought, once it has ended.
    void session_ended(const session &s)
    {
        const std::size_t index = sessions_++;
        std::string garbled;
        if (check_line_ && s.settled) {
            garbled = line_problem(*s.settled);
            log(json({str("event", "line"), num("session", static_cast<double>(index)),
                      flag("ok", garbled.empty()),
                      num("baud", static_cast<double>(baud(cfgetospeed(&*s.settled)))),
                      flag("parity", s.settled->c_cflag & PARENB),
                      flag("two_stop_bits", s.settled->c_cflag & CSTOPB)}));
            if (!garbled.empty()) {
                ++wrong_lines_;
                say("line: WRONG settings, " + garbled + "; the programmer listens at 1200 baud 8N1", "");
            }
        }
        const std::vector<wire::frame> frames = wire::split(s);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // A frame ends at the next idle gap, or with the session.
            const double end =
                i + 1 < frames.size() || s.closed < 0 ? frames[i].end + wire::idle_gap : s.closed;
            handle(frames[i], index, end, garbled);
        }
    }

    bool ok() const { return malformed_ + mismatched_ + broken_ + lost_ + wrong_lines_ + failures_ == 0; }

    void finished()
    {
        std::string counts = format("%zu frame%s", frames_, frames_ == 1 ? "" : "s");
        auto count = [&](std::size_t n, const char *what) {
            if (n)
                counts += format(", %zu %s", n, what);
        };
        count(malformed_, "malformed");
        count(mismatched_, "verify mismatched");
        count(broken_, "test broken");
        count(lost_, "lost");
        count(wrong_lines_, "wrong line settings");
        count(failures_, "flash file failures");
        say(std::string("zelmu-emu: verdict ") + (ok() ? "OK: " : "FAILED: ") + counts +
                (ok() && frames_ ? ", all well formed, every verify matched" : ""),
            json({str("event", "end"), flag("ok", ok()), num("frames", static_cast<double>(frames_)),
                  num("malformed", static_cast<double>(malformed_)),
                  num("mismatched", static_cast<double>(mismatched_)),
                  num("broken", static_cast<double>(broken_)), num("lost", static_cast<double>(lost_)),
                  num("wrong_lines", static_cast<double>(wrong_lines_))}));
    }

  private:
    void say(const std::string &human, const std::string &record)
    {
        std::printf("%s\n", human.c_str());
        std::fflush(stdout);
        if (!record.empty())
            log(record);
    }
    void log(const std::string &record)
    {
        if (log_) {
            std::fprintf(log_, "%s\n", record.c_str());
            std::fflush(log_);
        }
    }

    // One record of a frame: what it was and what became of it.
    void report(const char *op, bool ok, std::size_t session, const wire::frame &f, const std::string &human,
                std::initializer_list<field> extra = {})
    {
        std::vector<field> fields = {
            str("event", "frame"), str("op", op), flag("ok", ok),
            num("session", static_cast<double>(session)),
            num("bytes", static_cast<double>(f.raw.size() - std::min(f.raw.size(), wire::header_size)))};
        fields.insert(fields.end(), extra);
        say(human, json(fields));
    }

    void save()
    {
        try {
            chip_.save();
        } catch (const std::exception &e) {
            ++failures_;
            say(std::string("zelmu-emu: ") + e.what(), "");
        }
    }

    void handle(const wire::frame &f, std::size_t session, double end, const std::string &garbled)
    {
        ++frames_;
        const char *name = f.header_ok() ? wire::op_name(f.op()) : nullptr;
        if (!garbled.empty()) {
            ++lost_;
            report(name ? name : "unknown", false, session, f,
                   format("%s: LOST, received as garbage over the wrong line settings (%zu bytes)",
                          name ? name : "frame", f.raw.size()));
            return;
        }
        if (!name) {
            ++malformed_;
            const char *why = f.header_ok() ? "unknown opcode" : "bad header";
            report(
                "unknown", false, session, f,
                format("frame: MALFORMED, %s: %s (%zu bytes)", why, wire::hex(f.raw).c_str(), f.raw.size()),
                {str("problem", why), str("raw", wire::hex(f.raw))});
            return;
        }
        if (f.start < busy_until_) {
            ++lost_;
            report(
                name, false, session, f,
                format(
                    "%s: LOST, it came %.3f s after the last erase or write ended; the chip was still busy",
                    name, f.start - (busy_until_ - busy_seconds)),
                {str("problem", "busy")});
            return;
        }

        const bytes payload = f.payload();
        const std::size_t size = chip_.model().flash_size;
        if (payload.empty() && (f.op() == wire::op_write || f.op() == wire::op_verify)) {
            ++malformed_;
            report(name, false, session, f, format("%s: MALFORMED, no payload", name),
                   {str("problem", "empty")});
            return;
        }
        switch (f.op()) {
        case wire::op_erase:
            if (!payload.empty()) {
                ++malformed_;
                report(name, false, session, f,
                       format("erase: MALFORMED, %zu bytes after the header: %s", payload.size(),
                              wire::hex(payload).c_str()),
                       {str("problem", "payload")});
                return;
            }
            chip_.erase();
            save();
            busy_until_ = end + busy_seconds;
            report(name, true, session, f, format("erase: %zu bytes erased to 0xFF", size));
            return;
        case wire::op_write: {
            chip_.program(payload);
            save();
            busy_until_ = end + busy_seconds;
            std::string human = format("write: %zu bytes programmed at 0x0000-0x%04zX", payload.size(),
                                       std::min(payload.size(), size) - 1);
            if (payload.size() > size)
                human +=
                    format("; %zu bytes beyond the %zu-byte flash: the address counter wrapped to 0x0000 "
                           "and programmed them over the start",
                           payload.size() - size, size);
            report(name, true, session, f, human,
                   {num("last", static_cast<double>(std::min(payload.size(), size) - 1)),
                    num("beyond", static_cast<double>(payload.size() > size ? payload.size() - size : 0))});
            return;
        }
        case wire::op_verify: {
            const verify_result v = chip_.verify(payload);
            std::string beyond =
                payload.size() > size
                    ? format(" (%zu bytes beyond the flash, compared at the wrapped addresses)",
                             payload.size() - size)
                    : "";
            if (v.mismatches == 0) {
                report(name, true, session, f, format("verify: %zu bytes match", payload.size()) + beyond,
                       {num("mismatches", 0)});
            } else {
                ++mismatched_;
                report(
                    name, false, session, f,
                    format("verify: MISMATCH at 0x%04zX: flash 0x%02X, sent 0x%02X; %zu of %zu bytes differ",
                           v.first, v.in_flash, v.sent, v.mismatches, payload.size()) +
                        beyond,
                    {num("mismatches", static_cast<double>(v.mismatches)),
                     num("first", static_cast<double>(v.first)), num("flash", v.in_flash),
                     num("sent", v.sent)});
            }
            return;
        }
        case wire::op_test: {
            constexpr std::size_t pattern = 255;
            std::size_t k = 0;
            while (k < payload.size() && k < pattern && payload[k] == k + 1)
                ++k;
            if (k == pattern && payload.size() == pattern) {
                report(name, true, session, f, "test: 255 bytes 0x01..0xFF arrived whole");
            } else {
                ++broken_;
                std::string where =
                    k < payload.size() && k < pattern
                        ? format("at byte %zu: expected 0x%02zX, got 0x%02X", k, k + 1, payload[k])
                        : format("after byte %zu", k);
                report(name, false, session, f,
                       format("test: BROKEN %s; %zu of 255 bytes arrived", where.c_str(), payload.size()),
                       {num("broken_at", static_cast<double>(k))});
            }
            return;
        }
        }
    }

    chip &chip_;
    FILE *log_;
    bool check_line_;
    std::size_t sessions_ = 0, frames_ = 0;
    std::size_t malformed_ = 0, mismatched_ = 0, broken_ = 0, lost_ = 0, wrong_lines_ = 0, failures_ = 0;
    double busy_until_ = -1;
};

// Runs the command with the terminal's standard streams; returns its exit
// status, 128 + the signal if one ended it.
int run_command(std::vector<std::string> args, const std::string &port, const sigset_t &original_mask)
{
    std::vector<char *> argv;
    for (std::string &a : args) {
        for (std::size_t at; (at = a.find(placeholder)) != std::string::npos;)
            a.replace(at, sizeof placeholder - 1, port);
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "zelmu-emu: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char *argv[])
{
    const chip_model *model = find_model("2051");
    std::string flash_path, log_path;
    bool check_line = true;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            command.assign(argv + i + 1, argv + argc);
            if (command.empty()) {
                std::fprintf(stderr, "zelmu-emu: no command after --\n%s", usage);
                return exit_usage;
            }
            break;
        }
        if (a == "--no-line-check") {
            check_line = false;
            continue;
        }
        if (a == "-h" || a == "--help") {
            std::fputs(usage, stdout);
            return 0;
        }
        if ((a == "--chip" || a == "--flash" || a == "--log") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (a == "--flash") {
                flash_path = value;
            } else if (a == "--log") {
                log_path = value;
            } else if (!(model = find_model(value))) {
                std::fprintf(stderr, "zelmu-emu: unknown chip '%s'\n%s", value.c_str(), usage);
                return exit_usage;
            }
            continue;
        }
        std::fprintf(stderr, "zelmu-emu: unknown argument '%s'\n%s", a.c_str(), usage);
        return exit_usage;
    }

    // The signals that stop a server wait for sigwait, on every thread.
    sigset_t stop_signals, original_mask;
    sigemptyset(&stop_signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop_signals, s);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &original_mask);

    try {
        chip device(*model, flash_path);
        FILE *log = nullptr;
        if (!log_path.empty() && !(log = std::fopen(log_path.c_str(), "w")))
            throw std::runtime_error("cannot write " + log_path + ": " + std::strerror(errno));
        programmer emulated(device, log, check_line);
        pty_peer peer;
        peer.on_closed = [&](const session &s) { emulated.session_ended(s); };
        emulated.started(peer.path());
        peer.start();

        int status = 0;
        if (command.empty()) {
            int signal = 0;
            sigwait(&stop_signals, &signal);
        } else {
            status = run_command(command, peer.path(), original_mask);
        }
        std::vector<session> sessions = peer.stop();
        if (!sessions.empty() && sessions.back().closed < 0)
            emulated.session_ended(sessions.back()); // stopped with the port open
        emulated.finished();
        if (log)
            std::fclose(log);
        return status != 0 ? status : emulated.ok() ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zelmu-emu: %s\n", e.what());
        return exit_usage;
    }
}
