// SPDX-License-Identifier: MIT
#include "chip.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

const chip_model *find_model(std::string_view name)
{
    for (const chip_model &m : chip_models) {
        std::string_view full = m.name;
        if (name == full || name == full.substr(full.size() - 4))
            return &m;
    }
    return nullptr;
}

chip::chip(const chip_model &model, std::string path)
    : model_(model), path_(std::move(path)), flash_(model.flash_size, erased)
{
    if (path_.empty())
        return;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            writable_folder();
            return;
        }
        throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
    }
    bytes content;
    unsigned char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            throw std::runtime_error("cannot read " + path_ + ": " + std::strerror(errno));
        }
        content.insert(content.end(), chunk, chunk + n);
        if (content.size() > flash_.size())
            break; // too long already: a device such as /dev/zero never ends
    }
    close(fd);
    if (content.size() != flash_.size())
        throw std::runtime_error(path_ + " holds " + (content.size() > flash_.size() ? "more than " : "") +
                                 std::to_string(std::min(content.size(), flash_.size())) + " bytes, an " +
                                 model_.name + " has " + std::to_string(flash_.size()));
    flash_ = content;
    writable_folder();
}

// Every save makes a temporary file in the flash file's folder: a folder
// that is missing or not writable is told at the start, before any command
// runs, not after the frames it sent were carried out and lost.
void chip::writable_folder() const
{
    const std::size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
}

void chip::erase()
{
    flash_.assign(flash_.size(), erased);
}

void chip::program(const bytes &payload)
{
    for (std::size_t k = 0; k < payload.size(); ++k)
        flash_[k % flash_.size()] &= payload[k];
}

verify_result chip::verify(const bytes &payload) const
{
    verify_result r;
    for (std::size_t k = 0; k < payload.size(); ++k) {
        unsigned char cell = flash_[k % flash_.size()];
        if (cell == payload[k])
            continue;
        if (r.mismatches++ == 0) {
            r.offset = k;
            r.address = k % flash_.size();
            r.in_flash = cell;
            r.sent = payload[k];
        }
    }
    return r;
}

void chip::save() const
{
    if (path_.empty())
        return;
    // A name no other emulator on the same file can be using, created anew:
    // mkstemp opens it with O_EXCL, so a link lying in its place is not
    // followed.
    std::string temp = path_ + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
    auto fail = [&](const std::string &what) {
        const int error = errno;
        if (fd >= 0)
            close(fd);
        unlink(temp.c_str());
        throw std::runtime_error(what + ": " + std::strerror(error));
    };
    // mkstemp makes the file for its owner alone; a chip's flash holds
    // nothing secret, and others could read the file before.
    if (fchmod(fd, 0644) != 0)
        fail("cannot write " + temp);
    std::size_t done = 0;
    while (done < flash_.size()) {
        ssize_t n = write(fd, flash_.data() + done, flash_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            fail("cannot write " + temp);
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0)
        fail("cannot write " + temp);
    const int closed = close(fd);
    fd = -1;
    if (closed != 0)
        fail("cannot write " + temp);
    if (rename(temp.c_str(), path_.c_str()) != 0)
        fail("cannot replace " + path_);
}
