// SPDX-License-Identifier: MIT
// One JSON object as one line of text (JSON Lines), as zelmu-emu writes its
// log and zelmu-port prints its answers.
//
// Principles of operation
//
// A line is the object's compact dump: no indentation and no spaces, so
// that it holds no line break and a reader can split the output at them.
// Non-ASCII text is kept as UTF-8, not escaped; text that is not valid
// UTF-8 (a path or a device's name can hold any bytes) is replaced by
// U+FFFD rather than thrown at. The key order is the object's own: an
// nlohmann::json sorts its keys, an nlohmann::ordered_json keeps the order
// in which they were set. The line is returned without its line break.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

template <class Json> std::string json_line(const Json &j)
{
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
