// SPDX-License-Identifier: MIT
// zelmu-emu's finding of a hex file or S-records in an image, on arbitrary
// files, and on records made well formed from arbitrary bytes, which must
// be found as what they are, whole or cut after their first line.

#include "image_text.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void hex_byte(std::string &to, unsigned value)
{
    char two[3];
    std::snprintf(two, sizeof two, "%02X", value & 0xFF);
    to += two;
}

// The record of type-field kind over data: Intel HEX (":LLAAAATT...CC",
// all summing to 0) or an S-record ("St" "CC" ... checksum, the count and
// what follows summing to 0xFF).
std::string record(bool intel, unsigned kind, unsigned address, const bytes &data)
{
    std::string line;
    unsigned sum = 0;
    auto add = [&](unsigned v) {
        hex_byte(line, v);
        sum += v & 0xFF;
    };
    if (intel) {
        line = ":";
        add(static_cast<unsigned>(data.size()));
        add(address >> 8);
        add(address);
        add(kind);
        for (unsigned char b : data)
            add(b);
        hex_byte(line, 0x100 - (sum & 0xFF));
    } else {
        line = "S" + std::to_string(kind % 10);
        add(static_cast<unsigned>(data.size()) + 3); // address, data, checksum
        add(address >> 8);
        add(address);
        for (unsigned char b : data)
            add(b);
        hex_byte(line, 0xFF - (sum & 0xFF));
    }
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    // Arbitrary bytes: any verdict, but a hex file's lines all begin with
    // ':' and an S-record file's with 'S', and other text is printable.
    const bytes file(data, data + size);
    const image_text found = text_format(file);
    if (found == image_text::plain)
        for (unsigned char c : file)
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c >= 0x7F)
                abort();
    if (found == image_text::intel_hex || found == image_text::s_records) {
        const unsigned char lead = found == image_text::intel_hex ? ':' : 'S';
        for (std::size_t begin = 0; begin < size;) {
            std::size_t end = begin;
            while (end < size && data[end] != '\n')
                ++end;
            if (end > begin && !(end == begin + 1 && data[begin] == '\r') && data[begin] != lead)
                abort();
            begin = end + 1;
        }
    }

    // Well-formed records of one kind, with blank lines and either line
    // end between them.
    FuzzedDataProvider in(data, size);
    const bool intel = in.ConsumeBool();
    std::string text;
    int records = 0;
    while (in.remaining_bytes() > 0 && records < 64) {
        const unsigned kind = in.ConsumeIntegral<unsigned char>();
        const unsigned address = in.ConsumeIntegral<unsigned short>();
        const bytes payload = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange(0, intel ? 255 : 252));
        text += record(intel, kind, address, payload);
        text += in.ConsumeBool() ? "\r\n" : "\n";
        if (in.ConsumeBool())
            text += "\n";
        ++records;
    }
    const image_text format = intel ? image_text::intel_hex : image_text::s_records;
    if (records > 0 && text_format(bytes(text.begin(), text.end())) != format)
        abort();
    // Cut anywhere after the first record's line, as zelmu cuts a file at
    // 4096 bytes, it is still the format.
    if (records > 0) {
        const std::size_t first_end = text.find('\n') + 1;
        const std::size_t cut = first_end + (size ? data[0] * (text.size() - first_end) / 255 : 0);
        if (text_format(bytes(text.begin(), text.begin() + static_cast<long>(cut))) != format)
            abort();
    }
    return 0;
}
