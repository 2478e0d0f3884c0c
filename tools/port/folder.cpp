// SPDX-License-Identifier: MIT
#include "folder.h"

std::vector<std::filesystem::path> entries(const std::filesystem::path &dir)
{
    std::vector<std::filesystem::path> found;
    std::error_code e;
    for (std::filesystem::directory_iterator i(dir, e), end; !e && i != end; i.increment(e))
        found.push_back(i->path());
    return found;
}
