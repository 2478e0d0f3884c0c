// SPDX-License-Identifier: MIT
// zelmu-port: the serial ports of the machine, and why zelmu will not open
// one, told without writing a byte to any.
//
// zelmu refuses a port with one message, whatever the cause. Without a
// port this program lists the serial ports (inventory.h); given ports, it
// runs zelmu's checks on each, in zelmu's order and from zelmu's own code,
// and names the first cause with its fix (diagnose.h). Its exit status
// says whether zelmu would open them all. With --loopback it measures an
// adapter whose TXD is wired to its RXD (loopback.h). This file is the command line
// and the output: aligned columns for a person at a terminal, tab-separated
// in a pipe, and with --json one JSON object a port, a line each.

#include "diagnose.h"
#include "inventory.h"
#include "json_line.h"
#include "loopback.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Besides usage mistakes, exit_usage is what main returns for an exception, which leaves 1 to mean
// a refused port or an unsafe probe. The probe's own statuses (loopback_report.h) leave 2 free for
// it.
constexpr int exit_refused = 1, exit_usage = 2;

// Goes to standard output for --help and to standard error after a mistake. The limit 8192 is
// spelled out here and in parse's message while the check uses loopback_most_bytes, so the three
// must change together.
const char usage[] =
    "usage: zelmu-port [--json]\n"
    "       zelmu-port [--open] [--json] PORT...\n"
    "       zelmu-port --loopback [--bytes N] [--internal] [--json] PORT\n"
    "Without PORT, lists the serial ports, opening none. With PORT, tells what zelmu's\n"
    "open of it would meet, in zelmu's order, and stops at the first cause, with its fix.\n"
    "Exits 0 where zelmu would open every PORT, 1 where not, 2 for a usage error.\n"
    "  --open     open PORT as zelmu does, to check what only an open tells (the exclusive\n"
    "             open, carrier, 1200 baud), and put its settings back; nothing is written.\n"
    "             The open raises DTR and the close drops it, which resets some programmers\n"
    "  --loopback with a wire from the adapter's TXD to its RXD and the programmer unplugged,\n"
    "             write a pattern as zelmu writes a frame, time its echo and tell whether\n"
    "             zelmu's wait for the frame's tail ends after its last byte left, beyond\n"
    "             what the probe resolves; exits 0 where it does (or within it, where the\n"
    "             chip tells when it is empty), 1 where not, 3 where the probe cannot tell,\n"
    "             4 for a port without a line (a pseudo-terminal, a stand-in)\n"
    "  --bytes N  the pattern's length, 1 to 8192 (default 1024)\n"
    "  --internal the UART's own loopback (TIOCM_LOOP) instead of a wire\n"
    "  --json     one JSON object a port, a line each\n"
    "  -h, --help print this and exit\n"
    "      --version  print the version and exit\n";

// Left at its defaults, with no ports, this asks for the plain list. parse refuses the
// combinations that make no sense, and list, check and probe rely on that.
struct options {
    bool open_it = false, json = false, loop = false;
    loopback_options probe;
    // Tells a --bytes that was typed from the default length, so that parse can refuse it without
    // --loopback even when it names the default value.
    bool bytes_given = false;
    std::vector<std::string> ports;
};

// Returns the status as well as printing, so that parse can end on one return statement.
int usage_error(const std::string &problem)
{
    std::fprintf(stderr, "zelmu-port: %s\n%s", problem.c_str(), usage);
    return exit_usage;
}

// Reads the command line into o. Returns the status to exit with at once,
// after --help, --version or a mistake, or -1 to go on.
int parse(int argc, char *argv[], options &o)
{
    // Long options without a letter start at 256, above any character's value, so none can collide
    // with 'h' or with the '?' that getopt_long returns for a mistake.
    enum { open_option = 256, json_option, version, loopback_option, bytes_option, internal_option };
    static const option long_options[] = {
        {"open", no_argument, nullptr, open_option},
        {"loopback", no_argument, nullptr, loopback_option},
        {"bytes", required_argument, nullptr, bytes_option},
        {"internal", no_argument, nullptr, internal_option},
        {"json", no_argument, nullptr, json_option},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, version},
        {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "h", long_options, nullptr)) != -1;) {
        switch (c) {
        case open_option:
            o.open_it = true;
            break;
        case json_option:
            o.json = true;
            break;
        case loopback_option:
            o.loop = true;
            break;
        // The whole argument must be a number: "12x" leaves end at the x and is refused. An empty
        // argument also leaves end on a terminating zero, hence its own test. A number too big for
        // a long comes back from strtol as LONG_MAX or LONG_MIN, and the range test refuses it.
        case bytes_option: {
            char *end = nullptr;
            o.probe.bytes = std::strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || o.probe.bytes < 1 || o.probe.bytes > loopback_most_bytes)
                return usage_error(std::string("--bytes takes 1 to 8192, not ") + optarg);
            o.bytes_given = true;
            break;
        }
        case internal_option:
            o.probe.internal = true;
            break;
        // Returns at once, so whatever follows on the command line is not looked at; a mistake
        // before it has already ended the parse.
        case 'h':
            std::fputs(usage, stdout);
            return 0;
        case version:
            // The two literals are joined at compile time, so the macro must be a string literal
            // and bring its own separator.
            std::puts("zelmu-port" ZELMU_VERSION_LINE);
            return 0;
        default: // getopt_long has named the option on standard error
            std::fputs(usage, stderr);
            return exit_usage;
        }
    }
    // Once the loop ends, optind is the index of the first argument that is not an option; from
    // there on, all are ports.
    o.ports.assign(argv + optind, argv + argc);
    // The combinations are checked only after the loop, because options may come in any order and
    // the ports are not known before.
    if (o.open_it && o.ports.empty())
        return usage_error("--open needs a PORT: the list opens none");
    if ((o.bytes_given || o.probe.internal) && !o.loop)
        return usage_error("--bytes and --internal go with --loopback");
    // Exactly one port here is what lets probe take the front of the list unchecked.
    if (o.loop && (o.open_it || o.ports.size() != 1))
        return usage_error("--loopback takes one PORT, and no --open");
    // No exit status is negative, so main can tell going on from an exit with 0.
    return -1;
}

nlohmann::json holders_json(const std::vector<holder> &holders)
{
    // Made an array from the start, so that no holders print as [] and not as null, the value of a
    // default json.
    nlohmann::json all = nlohmann::json::array();
    std::transform(holders.begin(), holders.end(), std::back_inserter(all), [](const holder &h) {
        return nlohmann::json{{"how", h.how}, {"pid", h.pid}, {"command", h.command}};
    });
    return all;
}

void print_json(const nlohmann::json &j)
{
    std::puts(json_line(j).c_str());
}

// The table: columns padded to their widest cell at a terminal, one tab
// between cells in a pipe.
void print_table(const std::vector<std::vector<std::string>> &rows)
{
    const bool aligned = isatty(STDOUT_FILENO) != 0;
    std::vector<std::size_t> width;
    for (const std::vector<std::string> &row : rows)
        for (std::size_t k = 0; k < row.size(); ++k) {
            // Grows to the longest row met so far and never shrinks, so rows may differ in length.
            width.resize(std::max(width.size(), k + 1));
            width[k] = std::max(width[k], row[k].size());
        }
    for (const std::vector<std::string> &row : rows) {
        std::string line;
        for (std::size_t k = 0; k < row.size(); ++k) {
            line += row[k];
            // The last cell gets no padding, so lines do not end in blanks. In a column 12 wide, a
            // cell of 4 is followed by 12 - 4 + 2 = 10 spaces. The width is at least the size of
            // each cell in its column, so the unsigned subtraction cannot wrap.
            if (k + 1 < row.size())
                line += aligned ? std::string(width[k] - row[k].size() + 2, ' ') : "\t";
        }
        std::puts(line.c_str());
    }
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &n : names)
        text += (text.empty() ? "" : " ") + n;
    // The dash keeps an empty list visible as a cell of its own.
    return text.empty() ? "-" : text;
}

// Returns 0 even where a port may not be opened or none is found: the list informs, and check
// judges. With --json, no ports means no output.
int list(bool json)
{
    const std::vector<listed_port> ports = serial_ports();
    if (json) {
        for (const listed_port &p : ports) {
            // Stays null for a port that is not on USB, so the "usb" key is present in every
            // object.
            nlohmann::json usb = nullptr;
            if (p.usb)
                usb = {{"vid", p.device.vid},
                       {"pid", p.device.pid},
                       {"manufacturer", p.device.manufacturer},
                       {"product", p.device.product},
                       {"serial", p.device.serial}};
            print_json({{"port", p.node},
                        {"by_id", p.by_id},
                        {"by_path", p.by_path},
                        {"driver", p.driver},
                        {"usb", usb},
                        {"tells_when_empty", p.tells_empty},
                        {"holders", holders_json(p.holders)},
                        {"may_open", p.may_open},
                        {"fix", p.fix}});
        }
        return 0;
    }
    if (ports.empty()) {
        std::puts("no serial ports (a USB adapter shows once it is plugged in)");
        return 0;
    }
    // The headings are an ordinary row: they count towards the widths and are printed in a pipe
    // too. The rows pushed below must keep their order.
    std::vector<std::vector<std::string>> rows = {
        {"PORT", "BY-ID", "BY-PATH", "DRIVER", "USB", "TELLS EMPTY", "HELD BY", "MAY OPEN"}};
    for (const listed_port &p : ports) {
        std::string usb = "-";
        if (p.usb) {
            usb = p.device.vid + ":" + p.device.pid;
            // An empty name is skipped with its blank, so a device with only a product reads
            // "vid:pid product".
            for (const std::string *s : {&p.device.manufacturer, &p.device.product})
                if (!s->empty())
                    usb += " " + *s;
        }
        const std::string held = describe(p.holders);
        rows.push_back({p.node, joined(p.by_id), joined(p.by_path), p.driver.empty() ? "-" : p.driver, usb,
                        p.tells_empty ? "yes" : "no", held.empty() ? "-" : held,
                        p.may_open ? "yes" : "no: " + p.fix});
    }
    print_table(rows);
    return 0;
}

// One refused port settles the status, and later good ones do not reset it: of three ports with
// only the second refused, all three are reported and the result is 1.
int check(const options &o)
{
    int status = 0;
    for (const std::string &port : o.ports) {
        const verdict v = diagnose(port, o.open_it);
        // An empty cause is the sign that zelmu would open the port; the "opens" field below
        // follows the same test.
        if (!v.cause.empty())
            status = exit_refused;
        if (o.json)
            print_json({{"port", v.port},
                        {"node", v.node.empty() ? nlohmann::json(nullptr) : nlohmann::json(v.node)},
                        {"opens", v.cause.empty()},
                        {"cause", v.cause.empty() ? nlohmann::json(nullptr) : nlohmann::json(v.cause)},
                        {"message", v.text},
                        {"opened", v.opened},
                        {"holders", holders_json(v.holders)}});
        else
            std::printf("%s: %s\n", v.port.c_str(), v.text.c_str());
    }
    return status;
}

// The report arrives with both forms ready, so this only picks one. Its status goes through main
// unchanged as the exit status.
int probe(const options &o)
{
    const loopback_report r = loopback(o.ports.front(), o.probe);
    if (o.json)
        std::puts(r.json.c_str());
    else
        for (const std::string &line : r.lines)
            std::puts(line.c_str());
    return r.status;
}

} // namespace

int main(int argc, char *argv[])
{
    // Covers parsing as well as the work, so that a thrown error ends in a message and a status.
    try {
        options o;
        if (const int status = parse(argc, argv, o); status >= 0)
            return status;
        // Tested before the ports, since a probe also names one and would otherwise go to check.
        if (o.loop)
            return probe(o);
        return o.ports.empty() ? list(o.json) : check(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zelmu-port: %s\n", e.what());
        return exit_usage;
    }
}
