// SPDX-License-Identifier: MIT
// The header and the payload are two writes to the port, which hands each
// to the driver whole, or a USB packet at a time where the adapter's tail
// is bounded (port.h).
#include "frames.h"

#include "image.h"
#include "port.h"
#include "run_port.h"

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

void send_header(serial_port &port, const header &h)
{
    if (port.write(h, header_size) < static_cast<int>(header_size))
        write_failed(port);
}

// Sends the first n bytes of data; with report, prints how many went out.
void send_payload(serial_port &port, const unsigned char *data, int n, bool report)
{
    int sent = port.write(data, n);
    if (report) {
        printf("    -> %i Bytes sent\n", sent);
        fflush(stdout);
    }
    if (sent < n)
        write_failed(port);
}

} // namespace

void perform_test(serial_port &port)
{
    progress("   transmission test...");
    unsigned char pattern[pattern_size];
    for (int k = 0; k < pattern_size; ++k)
        pattern[k] = static_cast<unsigned char>(k + 1);
    send_header(port, init_test);
    send_payload(port, pattern, pattern_size, false);
}

void perform_erase(serial_port &port)
{
    progress("   erasing...");
    send_header(port, init_erase);
    settle(port);
}

void perform_write(serial_port &port, const image &img)
{
    progress("   writing...");
    send_header(port, init_write);
    send_payload(port, img.data, img.size, true);
    settle(port);
}

void perform_verify(serial_port &port, const image &img)
{
    progress("   verifying...");
    send_header(port, init_verify);
    send_payload(port, img.data, img.size, true);
}
