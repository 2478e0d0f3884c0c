// SPDX-License-Identifier: MIT
#include "image_text.h"

#include <algorithm>
#include <cctype>
#include <numeric>
#include <optional>
#include <string_view>

namespace {

int digit_value(unsigned char c)
{
    return std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
}

bool all_hex(std::string_view digits)
{
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The bytes that pairs of hex digits stand for, nullopt if they are not.
std::optional<bytes> hex_pairs(std::string_view digits)
{
    if (digits.empty() || digits.size() % 2 != 0 || !all_hex(digits))
        return std::nullopt;
    bytes out;
    for (std::size_t k = 0; k < digits.size(); k += 2)
        out.push_back(static_cast<unsigned char>(digit_value(static_cast<unsigned char>(digits[k])) * 16 +
                                                 digit_value(static_cast<unsigned char>(digits[k + 1]))));
    return out;
}

unsigned sum(const bytes &b)
{
    return std::accumulate(b.begin(), b.end(), 0U) & 0xFF;
}

// ":LLAAAATT<data>CC": a length, an address, a type, LL data bytes and a
// checksum that makes the sum of all of them 0.
bool intel_hex_record(std::string_view line)
{
    if (line.empty() || line[0] != ':')
        return false;
    const std::optional<bytes> b = hex_pairs(line.substr(1));
    return b && b->size() >= 5 && b->size() == 5u + (*b)[0] && sum(*b) == 0;
}

// "St<count><address><data>CC": a type digit, a count of the bytes that
// follow it, and a checksum that makes the sum of them all 0xFF.
bool s_record(std::string_view line)
{
    if (line.size() < 2 || line[0] != 'S' || !std::isdigit(static_cast<unsigned char>(line[1])))
        return false;
    const std::optional<bytes> b = hex_pairs(line.substr(2));
    return b && b->size() >= 3 && b->size() == 1u + (*b)[0] && sum(*b) == 0xFF;
}

// Whether digits, hex all of them, fall short of a record whose first
// digit pair counts the bytes after it, plus extra.
bool short_of_the_count(std::string_view digits, std::size_t extra)
{
    if (!all_hex(digits))
        return false;
    if (digits.size() < 2)
        return true;
    const std::size_t count = digit_value(static_cast<unsigned char>(digits[0])) * 16u +
                              digit_value(static_cast<unsigned char>(digits[1]));
    return digits.size() < 2 * (1 + count + extra);
}

// The start of an Intel HEX record, cut short: the colon, then fewer hex
// digits than the record's length asks for.
bool intel_hex_start(std::string_view line)
{
    return !line.empty() && line[0] == ':' && short_of_the_count(line.substr(1), 4);
}

// The start of an S-record: the 'S', maybe its type digit, then fewer hex
// digits than its count asks for.
bool s_record_start(std::string_view line)
{
    if (line.empty() || line[0] != 'S')
        return false;
    if (line.size() == 1)
        return true;
    return std::isdigit(static_cast<unsigned char>(line[1])) && short_of_the_count(line.substr(2), 0);
}

// Printable ASCII and the white space of text files.
bool text_byte(unsigned char c)
{
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

} // namespace

image_text text_format(const bytes &b)
{
    const std::string_view text(reinterpret_cast<const char *>(b.data()), b.size());
    bool ihex = true, srec = true;
    std::size_t records = 0;
    for (std::size_t begin = 0; begin < text.size() && (ihex || srec);) {
        std::size_t end = text.find('\n', begin);
        const bool whole = end != std::string_view::npos;
        if (!whole)
            end = text.size();
        std::string_view line = text.substr(begin, end - begin);
        begin = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        if (whole) {
            ++records;
            ihex = ihex && intel_hex_record(line);
            srec = srec && s_record(line);
        } else {
            // The image ends inside this line: a record cut short, or a
            // whole one whose line end was cut off.
            ihex = ihex && (intel_hex_record(line) || intel_hex_start(line));
            srec = srec && (s_record(line) || s_record_start(line));
            records += intel_hex_record(line) || s_record(line);
        }
    }
    if (records > 0 && (ihex || srec))
        return ihex ? image_text::intel_hex : image_text::s_records;
    if (b.size() >= plain_text_minimum && std::all_of(b.begin(), b.end(), text_byte))
        return image_text::plain;
    return image_text::none;
}
