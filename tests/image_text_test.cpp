// SPDX-License-Identifier: MIT
// zelmu-emu's finding of text in an image: Intel HEX and S-records cut
// anywhere after their first whole record, as zelmu's 4096-byte limit cuts
// a long hex file, other text, and binary images that are no text.

#include "common.h"
#include "image_text.h"

#include <cstdio>
#include <numeric>

namespace {

std::string hex_digits(const bytes &b)
{
    std::string out;
    for (unsigned char c : b) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", c);
        out += two;
    }
    return out;
}

// Records of data as objcopy writes them: 16 bytes a record, CR LF line
// ends, an S0 header first in S-records, and the end record last.
std::string records(bool intel, const bytes &data)
{
    std::string text = intel ? "" : "S0030000FC\r\n";
    for (std::size_t at = 0; at < data.size(); at += 16) {
        const bytes part(data.begin() + static_cast<long>(at),
                         data.begin() + static_cast<long>(std::min(at + 16, data.size())));
        bytes b = {static_cast<unsigned char>(intel ? part.size() : part.size() + 3),
                   static_cast<unsigned char>(at >> 8), static_cast<unsigned char>(at)};
        if (intel)
            b.push_back(0); // a data record
        b.insert(b.end(), part.begin(), part.end());
        const unsigned sum = std::accumulate(b.begin(), b.end(), 0U);
        b.push_back(static_cast<unsigned char>(intel ? -sum : ~sum));
        text += (intel ? ":" : "S1") + hex_digits(b) + "\r\n";
    }
    return text + (intel ? ":00000001FF\r\n" : "S9030000FC\r\n");
}

bytes text_bytes(const std::string &t)
{
    return bytes(t.begin(), t.end());
}

struct format_case {
    const char *name;
    bool intel;
    image_text format;
};

void PrintTo(const format_case &c, std::ostream *os)
{
    *os << c.name;
}

class record_text : public testing::TestWithParam<format_case> {};

// Every cut from the end of the first record's line on is still the
// format: inside a record's hex digits, before or after its CR, after its
// marker, or after the whole text.
TEST_P(record_text, is_found_wherever_it_is_cut)
{
    const std::string text = records(GetParam().intel, sample_image(100));
    ASSERT_EQ(text_format(text_bytes(text)), GetParam().format) << text;
    for (std::size_t cut = text.find('\n') + 1; cut <= text.size(); ++cut)
        EXPECT_EQ(text_format(text_bytes(text.substr(0, cut))), GetParam().format) << "cut at " << cut;
}

// A whole line that is no record, or a cut line that runs past its
// record's length or holds a letter no hex digit is, makes it no record
// text: other text where there is enough of it.
TEST_P(record_text, with_a_broken_line_is_not_the_format)
{
    const std::string text = records(GetParam().intel, sample_image(100));
    const std::size_t second = text.find('\n') + 1;
    std::string broken = text;
    broken[second + 5] = 'G';
    EXPECT_EQ(text_format(text_bytes(broken)), image_text::plain);
    EXPECT_NE(text_format(text_bytes(broken.substr(0, second + 8))), GetParam().format);
    const std::string too_long = text.substr(0, text.find('\r', second)) + "00";
    EXPECT_NE(text_format(text_bytes(too_long)), GetParam().format);
}

INSTANTIATE_TEST_SUITE_P(image_text, record_text,
                         testing::Values(format_case{"intel_hex", true, image_text::intel_hex},
                                         format_case{"s_records", false, image_text::s_records}),
                         [](const testing::TestParamInfo<format_case> &i) { return i.param.name; });

// Text from 64 bytes on is text; binary firmware, however it is cut, and
// the shipped example among it, is not.
TEST(image_text, text_is_told_from_binary_images)
{
    const std::string source =
        "#include <8051.h>\n\nvoid main(void)\n{\n    for (;;)\n        P1 = ~P1;\n}\n";
    EXPECT_EQ(text_format(text_bytes(source.substr(0, 64))), image_text::plain);
    EXPECT_EQ(text_format(text_bytes(source.substr(0, 63))), image_text::none);
    const bytes echo = read_file(ECHO_SHIPPED_IMAGE);
    ASSERT_FALSE(echo.empty());
    for (const bytes &image : {echo, sample_image(4096), bytes(2048, 0xFF)})
        for (std::size_t cut = 1; cut <= image.size(); cut += 7)
            EXPECT_EQ(text_format(bytes(image.begin(), image.begin() + static_cast<long>(cut))),
                      image_text::none)
                << "cut at " << cut;
}

} // namespace
