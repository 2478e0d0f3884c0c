// SPDX-License-Identifier: MIT
// closing-wait PORT CENTISECONDS: sets how long the last close of a serial
// port waits for its transmit queue to drain before throwing the rest away,
// and prints the value the driver keeps. busybox has no setserial; this is
// its one field that the UART test needs, for a guest whose closes give up
// after a second instead of the default 30.

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc != 3) {
        fputs("usage: closing-wait PORT CENTISECONDS\n", stderr);
        return 2;
    }
    // Non-blocking: the open must not wait for carrier detect.
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    serial_struct serial{};
    if (fd < 0 || ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        perror(argv[1]);
        return 1;
    }
    serial.closing_wait = static_cast<unsigned short>(std::strtoul(argv[2], nullptr, 10));
    if (ioctl(fd, TIOCSSERIAL, &serial) != 0 || ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        perror(argv[1]);
        return 1;
    }
    printf("%u\n", serial.closing_wait);
    close(fd);
    return 0;
}
