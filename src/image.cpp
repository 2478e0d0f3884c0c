// SPDX-License-Identifier: MIT
#include "image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

void get_File(const char *filename, image &into)
{
    int handle = open(filename, O_RDONLY);
    if (handle < 0) {
        printf("\n Error on opening file '%s'!\n", filename);
        exit(1);
    }

    // A pipe, a FIFO or a slow file system may hand the image over in
    // pieces: read until the chip's worth of bytes or the end of the file.
    // Whatever lies beyond 4096 bytes is padding and is left unread.
    into.size = 0;
    while (into.size < image_limit) {
        ssize_t r = read(handle, into.data + into.size, image_limit - into.size);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            into.size = -1;
        if (r <= 0)
            break;
        into.size += static_cast<int>(r);
    }
    if (into.size <= 0) {
        printf("\n Error on reading file '%s'!\n", filename);
        exit(1);
    }
    printf("\n  got %i bytes\n", into.size);
    close(handle);
}
