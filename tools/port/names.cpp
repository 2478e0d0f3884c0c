// SPDX-License-Identifier: MIT
#include "names.h"

#ifndef ZELMU_PORT_NUMERIC_IDS
#include <grp.h>
#include <pwd.h>
#endif

std::string user_name(uid_t uid)
{
#ifndef ZELMU_PORT_NUMERIC_IDS
    // getpwuid may reuse its static storage on the next call, so the name is copied out at once.
    if (const passwd *pw = getpwuid(uid))
        return pw->pw_name;
#endif
    return std::to_string(uid);
}

bool group_may_open(const struct stat &node)
{
    // Both bits must be set: mode 0660 with gid 20 passes, while 0640, or gid 0 with any mode,
    // fails.
    return (node.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && node.st_gid != 0;
}

std::string group_name(gid_t gid)
{
#ifndef ZELMU_PORT_NUMERIC_IDS
    if (const group *gr = getgrgid(gid))
        return gr->gr_name;
#endif
    return std::to_string(gid);
}
