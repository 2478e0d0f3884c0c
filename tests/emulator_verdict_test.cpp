// SPDX-License-Identifier: MIT
// What the programmer emulator's verdict says: the wording of its counts
// and of what it judged, and the images a beginner sends by mistake (text,
// a C source, a hex file with a wrong checksum, one cut at a frame).

#include "common.h"
#include "emulator_run.h"

#include <cstring>
#include <numeric>

namespace {

using ::PrintTo;

// What the emulator printed after its first line, the port's.
std::vector<std::string> after_start(const std::string &out)
{
    std::vector<std::string> all = lines(out);
    if (!all.empty())
        all.erase(all.begin());
    return all;
}

// A shell sender, each row's script run with the port open on fd 3 and set
// to 1200 baud raw, in the scratch folder where in.bin holds the row's bytes;
// everything the emulator prints after its first line, exactly.
struct wording_case {
    const char *name;
    std::string script;
    bytes in; // in.bin
    std::vector<std::string> out;
    int status;
};

class verdict_wording : public testing::TestWithParam<wording_case> {};

TEST_P(verdict_wording, says_what_was_judged)
{
    scratch dir;
    dir.file("in.bin", GetParam().in);
    const std::string sender = "cd '" + dir.path("") + "'; exec 3<>{port}; stty 1200 raw -echo <&3; " +
                               GetParam().script + "; exec 3>&-";
    emu_run r = emulate(dir, {}, {"sh", "-c", sender});
    EXPECT_EQ(after_start(r.result.out), GetParam().out) << r.result.out;
    EXPECT_EQ(r.result.status, GetParam().status) << r.result.out;
}

bytes test_frame_with(std::initializer_list<unsigned char> extra)
{
    bytes b = frame(op_test, test_pattern());
    b.insert(b.end(), extra);
    return b;
}

constexpr const char *write_1 = R"(printf '\353\230\004\001' >&3)";
// The chip is busy for half a second after a write.
constexpr const char *pause = "; sleep 0.7; ";

INSTANTIATE_TEST_SUITE_P(
    emulator, verdict_wording,
    testing::Values(
        // A sender that closes at once is never judged, and the verdict says so.
        wording_case{"short_session_line_not_judged",
                     R"(printf '\353\230\022' >&3)",
                     {},
                     {"erase: 2048 bytes erased to 0xFF",
                      "zelmu-emu: verdict OK: 1 frame, all well formed, line not judged"},
                     0},
        wording_case{"one_byte_written_no_verify",
                     write_1,
                     {},
                     {"write: 1 byte programmed at 0x0000-0x0000",
                      "zelmu-emu: verdict OK: 1 frame, all well formed, line not judged"},
                     0},
        // Long enough for the line probe: the line is judged, and right.
        wording_case{"one_byte_verified",
                     write_1 + std::string(pause) + R"(printf '\353\230\010\001' >&3)",
                     {},
                     {"write: 1 byte programmed at 0x0000-0x0000", "verify: 1 byte matches",
                      "zelmu-emu: verdict OK: 2 frames, all well formed, every verify matched"},
                     0},
        wording_case{"one_byte_mismatched",
                     write_1 + std::string(pause) + R"(printf '\353\230\010\002' >&3)",
                     {},
                     {"write: 1 byte programmed at 0x0000-0x0000",
                      "verify: MISMATCH at 0x0000: flash 0x01, sent 0x02; 1 of 1 byte differs",
                      "zelmu-emu: verdict FAILED: 2 frames, 1 verify mismatched"},
                     1},
        wording_case{"test_one_byte_too_long",
                     "cat in.bin >&3",
                     test_frame_with({0x01}),
                     {"test: BROKEN after byte 255; 256 bytes, one more than the pattern",
                      "zelmu-emu: verdict FAILED: 1 frame, 1 test broken, line not judged"},
                     1},
        wording_case{"test_two_bytes_too_long",
                     "cat in.bin >&3",
                     test_frame_with({0x01, 0x02}),
                     {"test: BROKEN after byte 255; 257 bytes, 2 more than the pattern",
                      "zelmu-emu: verdict FAILED: 1 frame, 1 test broken, line not judged"},
                     1},
        wording_case{"test_one_byte",
                     R"(printf '\353\230\200\001' >&3)",
                     {},
                     {"test: BROKEN after byte 1; 1 of 255 bytes arrived",
                      "zelmu-emu: verdict FAILED: 1 frame, 1 test broken, line not judged"},
                     1},
        // A second sender opens the port while the first holds it, and both
        // write: neither frame is carried out, and the line says why.
        wording_case{
            "two_senders_mixed",
            R"(sleep 0.1; exec 4<>{port}; printf '\353\230\022' >&3; printf '\353\230\004\000' >&4;
                        exec 3>&-; sleep 0.1; exec 4>&-)",
            {},
            {"line: two senders on the line at once: their bytes are mixed (7 bytes, not carried out)",
             "zelmu-emu: verdict FAILED: 0 frames, 1 session with two senders at once"},
            1},
        // One that opens and closes without writing, as a second zelmu
        // that finds the port locked, mixes nothing in; its close and the
        // sender's come as one event.
        wording_case{"bystander_without_bytes",
                     R"(printf '\353\230\022' >&3; exec 4<>{port}; exec 4>&-)",
                     {},
                     {"erase: 2048 bytes erased to 0xFF",
                      "zelmu-emu: verdict OK: 1 frame, all well formed, line not judged"},
                     0}),
    [](const testing::TestParamInfo<wording_case> &i) { return i.param.name; });

// Hex files as a first build writes them: 16 data bytes a record.
std::string intel_hex(const bytes &data)
{
    std::string text;
    auto record = [&](unsigned type, std::size_t address, const bytes &part) {
        bytes b = {static_cast<unsigned char>(part.size()), static_cast<unsigned char>(address >> 8),
                   static_cast<unsigned char>(address), static_cast<unsigned char>(type)};
        b.insert(b.end(), part.begin(), part.end());
        const unsigned sum = std::accumulate(b.begin(), b.end(), 0U);
        b.push_back(static_cast<unsigned char>(-sum));
        text += ":";
        for (unsigned char c : b)
            text += hex2(c).substr(2);
        text += "\r\n";
    };
    for (std::size_t at = 0; at < data.size(); at += 16)
        record(0, at,
               bytes(data.begin() + static_cast<long>(at),
                     data.begin() + static_cast<long>(std::min(data.size(), at + 16))));
    record(1, 0, {});
    return text;
}

std::string s_records(const bytes &data)
{
    std::string text;
    auto record = [&](char type, std::size_t address, const bytes &part) {
        bytes b = {static_cast<unsigned char>(part.size() + 3), static_cast<unsigned char>(address >> 8),
                   static_cast<unsigned char>(address)};
        b.insert(b.end(), part.begin(), part.end());
        const unsigned sum = std::accumulate(b.begin(), b.end(), 0U);
        b.push_back(static_cast<unsigned char>(~sum));
        text += std::string("S") + type;
        for (unsigned char c : b)
            text += hex2(c).substr(2);
        text += "\n";
    };
    for (std::size_t at = 0; at < data.size(); at += 16)
        record('1', at,
               bytes(data.begin() + static_cast<long>(at),
                     data.begin() + static_cast<long>(std::min(data.size(), at + 16))));
    record('9', 0, {});
    return text;
}

bytes text_bytes(const std::string &t)
{
    return bytes(t.begin(), t.end());
}

// The advice before the verdict, for the images a first build gets wrong.
constexpr const char *hex_advice = "zelmu-emu: the image is Intel HEX text, not a raw image: convert it with "
                                   "`objcopy -I ihex -O binary --gap-fill 0xFF` or `makebin -s SIZE`";
constexpr const char *srec_advice =
    "zelmu-emu: the image is Motorola S-record text, not a raw image: convert it "
    "with `objcopy -I srec -O binary --gap-fill 0xFF`";
constexpr const char *text_advice =
    "zelmu-emu: the image is text, not a raw binary firmware: program the binary image that the build makes";

// The images a first build gets wrong, sent by zelmu as they are: each
// verifies where it fits, since zelmu sends the same bytes again, and still
// the run fails and says what to do. The size is blamed only for a raw
// image, never for text.
struct image_case {
    const char *name;
    const char *chip;
    bytes image;
    std::vector<std::string> says; // lines of the output
};

class beginners_image : public testing::TestWithParam<image_case> {};

TEST_P(beginners_image, fails_the_verdict_and_says_how_to_mend_it)
{
    scratch dir;
    const std::string path = dir.file("fw.img", GetParam().image);
    emu_run r = emulate(dir, {"--chip", GetParam().chip}, {zelmu_path, "{port}", "-e", "-w", "-v", path});
    EXPECT_EQ(r.result.status, GetParam().says.empty() ? 0 : 1) << r.result.out;
    for (const std::string &line : GetParam().says)
        EXPECT_TRUE(has_line(r.result.out, line)) << line << "\nin:\n" << r.result.out;
    if (GetParam().says.empty()) {
        EXPECT_TRUE(
            has_line(r.result.out, "zelmu-emu: verdict OK: 3 frames, all well formed, every verify matched"))
            << r.result.out;
    }
    const auto blames_size = [](const std::string &l) {
        return l.find("larger than the") != std::string::npos;
    };
    EXPECT_EQ(std::any_of(GetParam().says.begin(), GetParam().says.end(), blames_size),
              std::ranges::any_of(lines(r.result.out), blames_size))
        << r.result.out;
}

// A checksum off by one: text that only looks like a hex file.
std::string broken_checksum(std::string text)
{
    text[text.find('\r') - 1] ^= 1;
    return text;
}

// Text that is no record format: a C source, as a first build might pick
// for the firmware, repeated to size.
bytes c_source(std::size_t size)
{
    const std::string line = "#include <8051.h>\n\nvoid main(void)\n{\n    for (;;)\n        P1 = ~P1;\n}\n";
    std::string text;
    while (text.size() < size)
        text += line;
    text.resize(size);
    return text_bytes(text);
}

// The same 76 bytes twice: past the 1024 bytes of flash the address counter
// wraps and programs the start with what it holds already, so the verify
// matches.
bytes wrapping_image()
{
    bytes b = padded(sample_image(76), 1024);
    const bytes start(b.begin(), b.begin() + 76);
    b.insert(b.end(), start.begin(), start.end());
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    emulator, beginners_image,
    testing::Values(
        image_case{"intel_hex",
                   "2051",
                   text_bytes(intel_hex(sample_image(40))),
                   {hex_advice, "zelmu-emu: verdict FAILED: 3 frames, 1 write of Intel HEX text"}},
        image_case{"s_records",
                   "2051",
                   text_bytes(s_records(sample_image(40))),
                   {srec_advice, "zelmu-emu: verdict FAILED: 3 frames, 1 write of S-record text"}},
        // Text that only looks like a hex file is still no firmware.
        image_case{"hex_with_a_wrong_checksum_is_text",
                   "2051",
                   text_bytes(broken_checksum(intel_hex(sample_image(40)))),
                   {text_advice, "zelmu-emu: verdict FAILED: 3 frames, 1 write of text"}},
        image_case{"c_source_is_text",
                   "2051",
                   c_source(300),
                   {text_advice, "zelmu-emu: verdict FAILED: 3 frames, 1 write of text"}},
        image_case{
            "text_larger_than_the_chip_is_text",
            "1051",
            c_source(3000),
            {text_advice, "zelmu-emu: verdict FAILED: 3 frames, 1 verify mismatched, 1 write of text"}},
        // Printable, but fewer than the 64 bytes that are told from an image.
        image_case{"a_few_printable_bytes_are_an_image", "2051", c_source(63), {}},
        image_case{"the_echo_firmware", "2051", read_file(ECHO_SHIPPED_IMAGE), {}},
        image_case{
            "wrapped_past_the_end",
            "1051",
            wrapping_image(),
            {"write: 1100 bytes programmed at 0x0000-0x03FF; 76 bytes beyond the 1024-byte flash: the "
             "address counter wrapped to 0x0000 and programmed them over the start",
             "verify: 1100 bytes match (76 bytes beyond the flash, compared at the wrapped addresses)",
             "zelmu-emu: the image is 1100 bytes, larger than the 1024-byte flash of an AT89C1051: build "
             "it to fit, such as with `makebin -s 1024`",
             "zelmu-emu: verdict FAILED: 3 frames, 1 write past the chip's end"}},
        // The image's pattern repeats every 256 bytes, so the wrap verifies.
        image_case{
            "raw_larger_than_the_chip",
            "2051",
            sample_image(3000),
            {"zelmu-emu: the image is 3000 bytes, larger than the 2048-byte flash of an AT89C2051: build "
             "it to fit, such as with `makebin -s 2048`",
             "zelmu-emu: verdict FAILED: 3 frames, 1 write past the chip's end"}},
        image_case{"as_large_as_the_chip", "1051", sample_image(1024), {}}),
    [](const testing::TestParamInfo<image_case> &i) { return i.param.name; });

// A hex file of a firmware over some 1.45 KB is longer than the 4096 bytes
// zelmu reads, and what it sends ends inside a record: still text of its
// format, on every chip, and never blamed on the size (the chips that a
// 4096-byte image wraps on also fail its verify). The files are objcopy's,
// as a build makes them.
struct cut_case {
    const char *format; // objcopy's output format
    std::size_t firmware;
    const char *chip;
};

void PrintTo(const cut_case &c, std::ostream *os)
{
    *os << c.format << "_" << c.firmware << "_on_" << c.chip;
}

class cut_record_text : public testing::TestWithParam<cut_case> {};

TEST_P(cut_record_text, is_named_as_its_format)
{
    const std::string objcopy = on_path("objcopy");
    if (objcopy.empty())
        GTEST_SKIP() << "objcopy (binutils) is not installed";
    const cut_case c = GetParam();
    scratch dir;
    const std::string firmware = dir.file("fw.bin", sample_image(c.firmware)), text = dir.path("fw.txt");
    ASSERT_EQ(run(objcopy, {"-I", "binary", "-O", c.format, firmware, text}).status, 0);
    const bytes file = read_file(text);
    ASSERT_GT(file.size(), 4096u);
    ASSERT_NE(file[4095], '\n') << "the cut must fall inside a record";

    emu_run r = emulate(dir, {"--chip", c.chip}, {zelmu_path, "{port}", "-e", "-w", "-v", text});
    EXPECT_EQ(r.result.status, 1) << r.result.out;
    EXPECT_NE(r.result.out.find(file_lines(text, 4096)), std::string::npos) << r.result.out;
    const bool ihex = std::string(c.format) == "ihex";
    const bool wraps = std::string(c.chip) != "4051"; // less flash than the 4096 bytes sent
    const std::vector<std::string> out = lines(r.result.out);
    ASSERT_GE(out.size(), 2u) << r.result.out;
    EXPECT_EQ(
        std::vector<std::string>(out.end() - 2, out.end()),
        (std::vector<std::string>{ihex ? hex_advice : srec_advice,
                                  std::string("zelmu-emu: verdict FAILED: 3 frames, ") +
                                      (wraps ? "1 verify mismatched, " : "") +
                                      (ihex ? "1 write of Intel HEX text" : "1 write of S-record text")}))
        << r.result.out;
    EXPECT_EQ(r.result.out.find("larger than the"), std::string::npos) << r.result.out;
}

INSTANTIATE_TEST_SUITE_P(emulator, cut_record_text,
                         testing::Values(cut_case{"ihex", 1500, "1051"}, cut_case{"ihex", 1500, "2051"},
                                         cut_case{"ihex", 1500, "4051"}, cut_case{"ihex", 3000, "1051"},
                                         cut_case{"ihex", 3000, "2051"}, cut_case{"ihex", 3000, "4051"},
                                         cut_case{"srec", 1500, "1051"}, cut_case{"srec", 1500, "2051"},
                                         cut_case{"srec", 1500, "4051"}, cut_case{"srec", 3000, "1051"},
                                         cut_case{"srec", 3000, "2051"}, cut_case{"srec", 3000, "4051"}),
                         [](const testing::TestParamInfo<cut_case> &i) {
                             return std::string(i.param.format) + "_" + std::to_string(i.param.firmware) +
                                    "_on_" + i.param.chip;
                         });

} // namespace
