// SPDX-License-Identifier: MIT
#include "log.h"

#include "json_line.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

event_log::event_log(const std::string &path)
{
    if (path.empty())
        return;
    // "e" is O_CLOEXEC.
    file_ = std::fopen(path.c_str(), "we");
    if (!file_)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

event_log::~event_log()
{
    if (file_)
        std::fclose(file_);
}

void event_log::write(const event &e)
{
    if (!file_)
        return;
    std::fprintf(file_, "%s\n", json_line(e).c_str());
    std::fflush(file_);
}
