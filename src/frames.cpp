// SPDX-License-Identifier: MIT
// The command frames: a 3-byte header, then the payload, in two writes.
//
// The programmer learns nothing but these bytes, so each one must go out
// whole: a write that the driver takes in part is continued, and a write
// that fails ends the run rather than leave a half-programmed chip behind a
// success status.

#include "main.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr int pattern_size = 255; // 0x01..0xFF: every byte value but 0x00

// Writes n bytes to the port, resuming short and interrupted writes.
// Returns how many went out before a failure; n when all did.
int send(const unsigned char *data, int n)
{
    int sent = 0;
    while (sent < n) {
        ssize_t r = write(devicehandle, data + sent, n - sent);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        sent += static_cast<int>(r);
    }
    return sent;
}

[[noreturn]] void write_failed()
{
    puts("\n Error on writing to serial device!");
    exit(1);
}

void send_header(const header &h)
{
    if (send(h, header_size) < static_cast<int>(header_size))
        write_failed();
}

// Sends the first n bytes of buf; with report, prints how many went out.
void send_payload(int n, bool report)
{
    int sent = send(buf, n);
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
