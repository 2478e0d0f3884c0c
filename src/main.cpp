// SPDX-License-Identifier: MIT
// zelmu: control program for the serial AT89Cx051 programmer.
//
// The command line and the run sequence. The run is one pass from top to
// bottom on one thread: the image is loaded before the port is touched,
// then the port is opened, the frames are sent (a test alone, or erase,
// write and verify in that order) and the port is put back. A fatal
// condition prints one message on standard output and ends the process
// with status 1 from the routine that met it; no error ever travels back
// up.

#include "ending_signals.h"
#include "frames.h"
#include "image.h"
#include "port.h"
#include "port_check.h"
#include "run_port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Action flags, set by the command line.
bool do_erase, do_write, do_verify, do_test;

// Every argument after the device is tested against every text, in this
// order. A text matches when the argument begins with it, so "--writeall"
// is a write and "-ewv" only an erase.
struct option_text {
    const char *text;
    bool *flag;
};
constexpr option_text options[] = {
    {"--erase", &do_erase}, {"--write", &do_write}, {"--verify", &do_verify}, {"--test", &do_test},
    {"-e", &do_erase},      {"-w", &do_write},      {"-v", &do_verify},       {"-t", &do_test},
};

bool begins_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // A descriptor among 0 to 2 that the caller left closed would be the
    // next one opened: the port, into which the messages would then go.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDWR);
    puts("\nControl program for the serial AT89Cx051-programmer");
    puts(ZELMU_VERSION_LINE);
    puts("  zelmu <device> [-e|--erase] [-w|--write] [-v|--verify] [-t|--test] [<file>]");

    if (argc <= 1) {
        puts("\n Not enough parameters given!");
        exit(1);
    }
    do_erase = do_write = do_verify = do_test = false;

    // The port: argv[1] itself, not a copy.
    const char *device = argv[1];
    if (!is_device_path(device)) {
        puts("\n The device isn't /dev/* !");
        exit(1);
    }
    printf("\n Device : %s\n Actions:", device);

    // The last argument is tested too, even when it is the file name.
    for (int i = 2; i < argc; ++i)
        for (const option_text &o : options)
            if (begins_with(argv[i], o.text))
                *o.flag = true;

    if (do_test)
        printf(" test");
    if (do_erase)
        printf(" erase");
    if (do_write)
        printf(" write");
    if (do_verify)
        printf(" verify");

    // A requested test runs alone and needs no image.
    image img;
    if (!do_test && (do_write || do_verify)) {
        const char *filename = argv[argc - 1];
        printf("\n File   : %s", filename);
        get_File(filename, img);
    }
    printf("\n");

    // What was printed so far goes out before the port is touched: the
    // open may wait for carrier detect. Each progress line after it goes
    // out as it is printed (frames.cpp); a pipe (tee, a log, an emulator's
    // output) gets each when it happens, not when the run ends.
    fflush(stdout);
    // From here a signal that ends the run gives back what the port holds.
    catch_ending_signals();
    serial_port port;
    open_port(port, device);
    if (do_test) {
        perform_test(port);
    } else {
        if (do_erase)
            perform_erase(port);
        if (do_write)
            perform_write(port, img);
        if (do_verify)
            perform_verify(port, img);
    }
    close_port(port);

    printf("\n");
    return 0;
}
