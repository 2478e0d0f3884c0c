// SPDX-License-Identifier: MIT
// Users and groups by name, for the lines a person reads, and whether a
// node's group is the way in.
//
// Principles of operation
//
// The names come from the C library's lookup (/etc/passwd, /etc/group, or
// whatever the system's name service adds), falling back to the number. A
// static build, such as the test guest's, names them by number: the
// lookup needs the C library's shared modules at run time.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

std::string user_name(uid_t uid);
std::string group_name(gid_t gid);

// Whether joining the node's group lets a user read and write it: the
// group may, and it is not root's (Debian's serial ports are dialout's).
bool group_may_open(const struct stat &node);
