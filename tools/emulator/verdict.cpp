// SPDX-License-Identifier: MIT
#include "verdict.h"

#include "text.h"

bool passed(const tally &t, bool frames_expected)
{
    return t.malformed + t.mismatched + t.broken + t.lost + t.wrong_lines + t.failures + t.mixed + t.joined +
                   t.cut + t.intel_hex + t.s_records + t.plain_text + t.too_large ==
               0 &&
           (t.frames || t.mixed || t.joined || !frames_expected);
}

std::vector<std::string> advice(const tally &t, const chip_model &model)
{
    std::vector<std::string> lines;
    if (t.intel_hex)
        lines.emplace_back("zelmu-emu: the image is Intel HEX text, not a raw image: convert it with "
                           "`objcopy -I ihex -O binary --gap-fill 0xFF` or `makebin -s SIZE`");
    if (t.s_records)
        lines.emplace_back("zelmu-emu: the image is Motorola S-record text, not a raw image: convert it with "
                           "`objcopy -I srec -O binary --gap-fill 0xFF`");
    if (t.plain_text)
        lines.emplace_back("zelmu-emu: the image is text, not a raw binary firmware: program the binary "
                           "image that the build makes");
    if (t.too_large)
        lines.push_back(format("zelmu-emu: the image is %zu bytes, larger than the %zu-byte flash of an %s: "
                               "build it to fit, such as with `makebin -s %zu`",
                               t.largest, model.flash_size, model.name, model.flash_size));
    if (t.port_unnamed && t.frames + t.mixed + t.joined == 0)
        lines.emplace_back("zelmu-emu: the command does not name the port: put {port} where it goes, as in "
                           "`zelmu-emu -- zelmu {port} -e -w -v fw.bin`");
    return lines;
}

std::string verdict_line(const tally &t, bool frames_expected)
{
    const bool ok = passed(t, frames_expected);
    std::string counts = format("%zu frame%s", t.frames, t.frames == 1 ? "" : "s");
    auto count = [&](std::size_t n, const char *what) {
        if (n)
            counts += format(", %zu %s", n, what);
    };
    count(t.malformed, "malformed");
    count(t.mismatched, "verify mismatched");
    count(t.broken, "test broken");
    count(t.lost, "lost");
    count(t.wrong_lines, "wrong line settings");
    count(t.failures, t.failures == 1 ? "flash file failure" : "flash file failures");
    if (t.mixed)
        counts += format(", %s with two senders at once", count_of(t.mixed, "session").c_str());
    if (t.joined)
        counts += format(", %s joined to the next", count_of(t.joined, "session").c_str());
    count(t.cut, "cut off by the stop");
    count(t.intel_hex, t.intel_hex == 1 ? "write of Intel HEX text" : "writes of Intel HEX text");
    count(t.s_records, t.s_records == 1 ? "write of S-record text" : "writes of S-record text");
    count(t.plain_text, t.plain_text == 1 ? "write of text" : "writes of text");
    count(t.too_large, t.too_large == 1 ? "write past the chip's end" : "writes past the chip's end");
    if (t.frames == 0 && t.mixed + t.joined == 0 && frames_expected)
        counts += ", the command sent none";
    else if (ok && t.frames)
        counts += t.verifies ? ", all well formed, every verify matched" : ", all well formed";
    if (t.frames && t.judged == 0)
        counts += ", line not judged";
    else if (t.unjudged)
        counts += format(", line not judged in %s", count_of(t.unjudged, "session").c_str());
    return std::string("zelmu-emu: verdict ") + (ok ? "OK: " : "FAILED: ") + counts;
}

event end_event(const tally &t, bool frames_expected)
{
    return {{"event", "end"},
            {"ok", passed(t, frames_expected)},
            {"frames", t.frames},
            {"malformed", t.malformed},
            {"mismatched", t.mismatched},
            {"broken", t.broken},
            {"lost", t.lost},
            {"wrong_lines", t.wrong_lines},
            {"flash_failures", t.failures},
            {"mixed", t.mixed},
            {"joined", t.joined},
            {"cut", t.cut},
            {"text_images", t.intel_hex + t.s_records + t.plain_text},
            {"too_large", t.too_large},
            {"line_judged", t.judged > 0},
            {"line_not_judged", t.unjudged}};
}
