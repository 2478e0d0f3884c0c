// SPDX-License-Identifier: MIT
// What the guest tests share: where tools/deps/install leaves the kernel
// and its modules (or where ZELMU_GUEST_KERNEL and ZELMU_GUEST_MODULES say),
// the line parameters the guest sets, the guest's console and its report,
// and guest_test, the fixture that packs and boots one guest of a kind of
// line (see tests/guest/README.md, "Kinds of line").
#pragma once

#include "common.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

inline std::string cache_dir()
{
    if (const char *cache = std::getenv("ZELMU_CACHE"))
        return cache;
    if (const char *xdg = std::getenv("XDG_CACHE_HOME"))
        return std::string(xdg) + "/zelmu";
    const char *home = std::getenv("HOME");
    const passwd *user = getpwuid(getuid());
    std::string dir = home != nullptr ? home : user != nullptr ? user->pw_dir : "/root";
    return dir + "/.cache/zelmu";
}

inline std::string kernel_path()
{
    const char *k = std::getenv("ZELMU_GUEST_KERNEL");
    return k != nullptr ? k : cache_dir() + "/vmlinux";
}

inline std::string modules_dir()
{
    const char *m = std::getenv("ZELMU_GUEST_MODULES");
    return m != nullptr ? m : cache_dir() + "/modules";
}

// A UART's line parameters, as QEMU's trace reports them.
struct params {
    long baud;
    char parity;
    int data, stop;
    bool operator==(const params &) const = default;
};

inline std::ostream &operator<<(std::ostream &o, const params &p)
{
    return o << p.baud << " " << p.parity << p.data << p.stop;
}

inline const params earlier{9600, 'E', 7, 2}; // what the guest sets before a run
inline const params working{1200, 'N', 8, 2}; // 8N at 1200; the two stop bits stay

// The console's text, without the carriage returns of its ONLCR.
inline std::string text_of(const std::string &path)
{
    const bytes raw = read_file(path);
    std::string text;
    for (unsigned char c : raw)
        if (c != '\r')
            text += static_cast<char>(c);
    return text;
}

// A port's settings from busybox's stty -g: iflag:oflag:cflag:lflag, then
// each control character, all in hex. The speed is in cflag's baud bits.
inline termios from_stty(const std::string &g)
{
    std::vector<unsigned long> v;
    std::istringstream in(g);
    for (std::string f; std::getline(in, f, ':');)
        v.push_back(std::stoul(f, nullptr, 16));
    termios t{};
    EXPECT_EQ(v.size(), 4u + NCCS) << "not stty -g: " << g;
    if (v.size() != 4u + NCCS)
        return t;
    t.c_iflag = static_cast<tcflag_t>(v[0]);
    t.c_oflag = static_cast<tcflag_t>(v[1]);
    t.c_cflag = static_cast<tcflag_t>(v[2]);
    t.c_lflag = static_cast<tcflag_t>(v[3]);
    for (std::size_t i = 0; i < NCCS; ++i)
        t.c_cc[i] = static_cast<cc_t>(v[4 + i]);
    return t;
}

// One case of the guest's report.
struct guest_case {
    int status = -1;
    double seconds = -1;
    std::string before, after, output;
    std::map<std::string, std::string> fields; // the other @@KEY VALUE lines, repeats joined by "\n"
    std::string field(const std::string &key) const { return fields.count(key) ? fields.at(key) : ""; }
};

// The guest's report (see init): "@@results", then blocks of "@@case
// NAME", "@@KEY VALUE" lines, "@@output" with zelmu's output and a line
// feed of the guest's, "@@end"; then "@@done". Empty where the guest did
// not finish its report.
inline std::map<std::string, guest_case> read_console(const std::string &text)
{
    std::map<std::string, guest_case> cases;
    const std::size_t results = text.find("@@results\n");
    if (results == std::string::npos || text.find("@@done", results) == std::string::npos)
        return cases;
    std::istringstream in(text.substr(results));
    guest_case *c = nullptr;
    bool in_output = false;
    for (std::string line; std::getline(in, line);) {
        if (in_output && line != "@@end") {
            c->output += line + "\n";
        } else if (line == "@@end") {
            if (in_output && !c->output.empty())
                c->output.pop_back(); // the guest's own line feed
            in_output = false;
            c = nullptr;
        } else if (line.rfind("@@case ", 0) == 0) {
            c = &cases[line.substr(7)];
        } else if (c != nullptr && line == "@@output") {
            in_output = true;
        } else if (c != nullptr && line.rfind("@@", 0) == 0) {
            const std::size_t space = line.find(' ');
            const std::string key = line.substr(2, space - 2);
            const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
            if (key == "status")
                c->status = std::stoi(value);
            else if (key == "seconds")
                c->seconds = std::stod(value);
            else if (key == "before")
                c->before = value;
            else if (key == "after")
                c->after = value;
            else
                c->fields[key] += (c->fields.count(key) ? "\n" : "") + value;
        }
    }
    return cases;
}

// One guest: a case group of one kind of line (a folder kinds/KIND/ beside
// the scripts), packed by make-initramfs and booted by guest. Everything
// the guest is made of and leaves behind stays in build/tests/guest/KIND/GROUP/ (or FOLDER/)
// for a look after a failure. Skips where QEMU or the kernel is missing.
class guest_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (on_path("qemu-system-x86_64").empty() || access(kernel_.c_str(), R_OK) != 0)
            GTEST_SKIP() << "QEMU (qemu-system-x86) or the guest kernel (" << kernel_
                         << ") is missing: tools/deps/install all fetches both";
    }

    // Starts the case group GROUP of the kind of line KIND in a fresh folder,
    // named FOLDER where two tests run cases of one group.
    void start(const std::string &kind, const std::string &group, const std::string &folder = "")
    {
        kind_ = kind;
        group_ = group;
        dir_ = std::string(ZELMU_GUEST_BUILD_DIR) + "/" + kind + "/" + (folder.empty() ? group : folder);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }

    // Packs the guest with the kind's modules and files in /work. Skips the
    // test, and returns false, where there is no static busybox or a module
    // is missing.
    bool pack(const std::vector<std::string> &files = {})
    {
        std::vector<std::string> args = {initrd(), kind_, group_, ZELMU_STATIC_PATH, modules_dir()};
        args.insert(args.end(), files.begin(), files.end());
        const finished made = run(std::string(ZELMU_GUEST_DIR) + "/make-initramfs", args);
        if (made.status == 2)
            skip(made.err);
        else
            EXPECT_EQ(made.status, 0) << made.err;
        return made.status == 0;
    }
    static void skip(const std::string &why) { GTEST_SKIP() << why; }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string initrd() const { return path("initramfs.gz"); }
    std::string console() const { return path("console.log"); }
    std::string trace() const { return path("trace.log"); }
    std::string file(const std::string &name, const bytes &content) const
    {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return path(name);
    }

    // The arguments of guest after its program: its options, the kind, the
    // line, the kernel, the initramfs, the console, the trace and how long
    // the guest may run.
    std::vector<std::string> guest_args(const std::string &link, int seconds,
                                        const std::vector<std::string> &options = {}) const
    {
        std::vector<std::string> args = options;
        const std::vector<std::string> rest = {
            kind_, link, kernel_, initrd(), console(), trace(), std::to_string(seconds)};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }
    static std::string guest() { return std::string(ZELMU_GUEST_DIR) + "/guest"; }

    // The guest's report, or a failure with its console.
    std::map<std::string, guest_case> report(std::size_t expected) const
    {
        const std::string text = text_of(console());
        std::map<std::string, guest_case> cases = read_console(text);
        EXPECT_EQ(cases.size(), expected) << "the guest did not report; its console:\n" << text;
        return cases;
    }

    // The adapter models' guest: packs the files (the model's program, then
    // dummy_hcd.ko, then the cases' own), boots it and returns its report of
    // `expected` cases. Skips the test, and reports nothing, where
    // dummy_hcd.ko or what pack() needs is missing.
    std::map<std::string, guest_case> run_models(const std::vector<std::string> &files, std::size_t expected)
    {
        if (access(files[1].c_str(), R_OK) != 0) {
            skip("no dummy_hcd.ko in " + modules_dir() + ": tools/deps/install all unpacks the modules");
            return {};
        }
        if (!pack(files))
            return {};
        const finished r = run(guest(), guest_args("none", 200));
        EXPECT_EQ(r.status, 0) << r.err;
        return report(expected);
    }

  private:
    std::string kernel_ = kernel_path();
    std::string kind_, group_, dir_;
};
