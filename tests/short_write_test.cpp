// SPDX-License-Identifier: MIT
// Writes that the port takes in part. No tty does that on demand, so the
// frames are sent into a pipe whose reader the test controls.

#include "common.h"
#include "main.h"

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

namespace {

struct child_result {
    int status;
    std::string out;
};

// Runs body in a child process with standard output captured.
template <typename F> child_result in_child(F body)
{
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        body();
        fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    child_result r{-1, {}};
    char chunk[256];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
        r.out.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A pipe that holds one page, so that header and a full image do not fit.
// The reader waits, then reads to the end, and reports on a second pipe how
// many bytes it got.
struct slow_reader {
    int write_end;
    int count_pipe;
    pid_t pid;
};

slow_reader start_reader()
{
    int data[2], count[2];
    EXPECT_EQ(pipe(data), 0);
    EXPECT_EQ(pipe(count), 0);
    EXPECT_EQ(fcntl(data[1], F_SETPIPE_SZ, 4096), 4096);
    pid_t pid = fork();
    if (pid == 0) {
        close(data[1]);
        usleep(300'000);
        std::size_t got = 0;
        char chunk[1024];
        for (ssize_t n; (n = read(data[0], chunk, sizeof chunk)) > 0;)
            got += static_cast<std::size_t>(n);
        close(data[0]);
        if (write(count[1], &got, sizeof got) != sizeof got)
            _exit(1);
        _exit(0);
    }
    close(data[0]);
    close(count[1]);
    return {data[1], count[0], pid};
}

std::size_t finish_reader(const slow_reader &r)
{
    close(r.write_end);
    std::size_t got = 0;
    if (read(r.count_pipe, &got, sizeof got) != sizeof got)
        got = 0;
    close(r.count_pipe);
    waitpid(r.pid, nullptr, 0);
    return got;
}

void load_image(int n)
{
    const bytes image = sample_image(static_cast<std::size_t>(n));
    std::copy(image.begin(), image.end(), buf);
    filesize = n;
}

// A signal cuts the blocked payload write short; the rest must still go.
TEST(short_write, is_resumed_until_the_whole_payload_is_sent)
{
    slow_reader reader = start_reader();
    child_result r = in_child([&] {
        struct sigaction tick {};
        tick.sa_handler = [](int) {}; // no SA_RESTART: the write returns early
        sigaction(SIGALRM, &tick, nullptr);
        itimerval once{{0, 0}, {0, 100'000}};
        setitimer(ITIMER_REAL, &once, nullptr);
        device = "/dev/null"; // where the settle reopens
        devicehandle = reader.write_end;
        load_image(4096);
        perform_write();
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "   writing...\n" + sent(4096));
    EXPECT_EQ(finish_reader(reader), 3u + 4096u);
}

// The reader goes away while the payload is half sent. A pipe takes a
// page or nothing, so the port is a stream socket with the smallest send
// buffer: the driver-like case of part taken, then failure.
TEST(short_write, that_fails_reports_the_bytes_taken_and_ends_the_run)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int smallest = 1;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    pid_t reader = fork();
    if (reader == 0) {
        close(pair[0]);
        usleep(300'000);
        _exit(0); // leaves without reading a byte
    }
    close(pair[1]);
    child_result r = in_child([&] {
        signal(SIGPIPE, SIG_IGN);
        devicehandle = pair[0];
        load_image(4096);
        perform_verify();
    });
    waitpid(reader, nullptr, 0);
    close(pair[0]);

    EXPECT_EQ(r.status, 1);
    const std::string intro = "   verifying...\n    -> ";
    const std::string outro = " Bytes sent\n\n Error on writing to serial device!\n";
    ASSERT_EQ(r.out.substr(0, intro.size()), intro) << r.out;
    ASSERT_GT(r.out.size(), intro.size() + outro.size());
    EXPECT_EQ(r.out.substr(r.out.size() - outro.size()), outro) << r.out;
    const int taken = std::stoi(r.out.substr(intro.size()));
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, 4096);
}

} // namespace
