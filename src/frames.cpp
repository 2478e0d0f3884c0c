// SPDX-License-Identifier: MIT
// The header and the payload go out in two writes.
#include "frames.h"

#include "image.h"
#include "port.h"

#include <cstdio>

namespace {

constexpr int pattern_size = 255; // 0x01..0xFF: every byte value but 0x00

// A progress line goes out at once, also into a pipe, where the C
// library would hold it until its buffer is full or the run ends.
void progress(const char *line)
{
    puts(line);
    fflush(stdout);
}

void send_header(const header &h)
{
    if (write_port(h, header_size) < static_cast<int>(header_size))
        write_failed();
}

// Sends the first n bytes of data; with report, prints how many went out.
void send_payload(const unsigned char *data, int n, bool report)
{
    int sent = write_port(data, n);
    if (report) {
        printf("    -> %i Bytes sent\n", sent);
        fflush(stdout);
    }
    if (sent < n)
        write_failed();
}

} // namespace

void perform_test()
{
    progress("   transmission test...");
    unsigned char pattern[pattern_size];
    for (int k = 0; k < pattern_size; ++k)
        pattern[k] = static_cast<unsigned char>(k + 1);
    send_header(init_test);
    send_payload(pattern, pattern_size, false);
}

void perform_erase()
{
    progress("   erasing...");
    send_header(init_erase);
    settle();
}

void perform_write()
{
    progress("   writing...");
    send_header(init_write);
    send_payload(buf, filesize, true);
    settle();
}

void perform_verify()
{
    progress("   verifying...");
    send_header(init_verify);
    send_payload(buf, filesize, true);
}
