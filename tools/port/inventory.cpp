// SPDX-License-Identifier: MIT
#include "inventory.h"

#include "adapter.h"
#include "folder.h"
#include "names.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Builds the port list: serial_ports filters the tty folders, fills one listed_port for each that
// passes, and sorts the result once at the end. names_for, usb_of and group_fix each supply a part
// of an entry, and before gives the order, with natural_less as its last resort. The helpers share
// no state. The lookups answer failure with an empty string, an empty list or false, so a device
// that vanishes midway can leave a thinner entry rather than an exception.
std::string first_line(const fs::path &file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool usb_of(const fs::path &tty, usb_device &d)
{
    // The class folder's "device" is a symlink, so it is resolved first; parent_path then climbs
    // the real device tree, not /sys/class. A link that cannot be resolved sets e and skips the
    // loop, and the climb ends at "/". On false, d is left as it was.
    std::error_code e;
    for (fs::path dev = fs::canonical(tty / "device", e); !e && dev.has_relative_path();
         dev = dev.parent_path()) {
        if (fs::exists(dev / "idVendor", e)) {
            d = {first_line(dev / "idVendor"), first_line(dev / "idProduct"),
                 first_line(dev / "manufacturer"), first_line(dev / "product"), first_line(dev / "serial")};
            return true;
        }
    }
    return false;
}

std::vector<std::string> names_for(const std::string &dir, const std::string &node)
{
    std::vector<std::string> names;
    for (const fs::path &link : entries(dir)) {
        std::error_code e;
        // A dangling link sets e and is dropped. The comparison is by text, so node must itself be
        // a full path with no symlink in it.
        if (fs::canonical(link, e).string() == node && !e)
            names.push_back(link.string());
    }
    // Folder order is unspecified; sorting makes front() a stable key for before.
    std::sort(names.begin(), names.end());
    return names;
}

std::string group_fix(const struct stat &node)
{
    if (group_may_open(node))
        return "sudo adduser $USER " + group_name(node.st_gid);
    return node.st_uid == 0 ? "only root may open it"
                            : "only " + user_name(node.st_uid) + " and root may open it";
}

// Names with their numbers compared as numbers: ttyS2 before ttyS10.
bool natural_less(const std::string &a, const std::string &b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = a.find_first_not_of("0123456789", i), ej = b.find_first_not_of("0123456789", j);
            ei = ei == std::string::npos ? a.size() : ei;
            ej = ej == std::string::npos ? b.size() : ej;
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            // Without leading zeros the run with fewer digits is the smaller number: for ttyS2 and
            // ttyS10 the runs are "2" and "10", so ttyS2 comes first. Nothing is converted, so no
            // long run can overflow.
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return i == a.size() && j < b.size(); // a ran out first
}

bool before(const listed_port &a, const listed_port &b)
{
    if (a.usb != b.usb)
        return a.usb;
    if (a.by_id.empty() != b.by_id.empty())
        return !a.by_id.empty();
    if (!a.by_id.empty() && a.by_id.front() != b.by_id.front())
        return a.by_id.front() < b.by_id.front();
    return natural_less(a.node, b.node);
}

} // namespace

std::vector<listed_port> serial_ports()
{
    std::vector<listed_port> ports;
    for (const fs::path &tty : entries("/sys/class/tty")) {
        std::error_code e;
        if (!fs::exists(tty / "device" / "driver", e))
            continue;
        if (fs::exists(tty / "uartclk", e) && first_line(tty / "type") == "0")
            continue; // a spare serial-core port with no UART
        listed_port p;
        p.node = "/dev/" + tty.filename().string();
        struct stat node {};
        if (stat(p.node.c_str(), &node) != 0 || !S_ISCHR(node.st_mode))
            continue; // no node under its name: udev named it otherwise
        p.by_id = names_for("/dev/serial/by-id", p.node);
        p.by_path = names_for("/dev/serial/by-path", p.node);
        const adapter a = learn_adapter(node.st_rdev);
        p.driver = a.driver_name;
        p.usb = usb_of(tty, p.device);
        p.tells_empty = a.row != nullptr && a.row->tells_empty;
        p.holders = holders_of(p.node, node);
        // access() asks for the real user and group, and tests the node without opening it.
        p.may_open = access(p.node.c_str(), R_OK | W_OK) == 0;
        if (!p.may_open)
            p.fix = group_fix(node);
        ports.push_back(std::move(p));
    }
    std::sort(ports.begin(), ports.end(), before);
    return ports;
}
