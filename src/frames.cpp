// SPDX-License-Identifier: MIT
// The command frames: a 3-byte header, then the payload, in two writes.
//
// The programmer learns nothing but these bytes, so each one must go out
// whole: a write that the driver takes in part is continued, and a write
// that fails ends the run rather than leave a half-programmed chip behind a
// success status.

#include "main.h"

#include <cstdio>

namespace {

constexpr int pattern_size = 255; // 0x01..0xFF: every byte value but 0x00

void send_header(const header &h)
{
    if (write_port(h, header_size) < static_cast<int>(header_size))
        write_failed();
}

// Sends the first n bytes of buf; with report, prints how many went out.
void send_payload(int n, bool report)
{
    int sent = write_port(buf, n);
    if (report)
        printf("    -> %i Bytes sent\n", sent);
    if (sent < n)
        write_failed();
}

} // namespace

void perform_test()
{
    puts("   transmission test...");
    for (int k = 0; k < pattern_size; ++k)
        buf[k] = static_cast<unsigned char>(k + 1);
    send_header(init_test);
    send_payload(pattern_size, false);
}

void perform_erase()
{
    puts("   erasing...");
    send_header(init_erase);
    delay();
}

void perform_write()
{
    puts("   writing...");
    send_header(init_write);
    send_payload(filesize, true);
    delay();
}

void perform_verify()
{
    puts("   verifying...");
    send_header(init_verify);
    send_payload(filesize, true);
}
