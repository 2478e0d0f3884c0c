// SPDX-License-Identifier: MIT
// Loading the image: what is taken from the file, and what is refused
// before the port is touched.

#include "common.h"

#include <sys/stat.h>
#include <thread>

namespace {

// Runs the program with -v on one path while a pty peer holds the port, then compares output, exit
// status and the bytes the peer recorded. A table of cases covers regular files of several sizes,
// a directory and an absent path. A separate test feeds a FIFO in pieces from a second thread, so
// the image arrives over several reads.
enum class kind { file, directory, missing };

struct load_case {
    const char *name;
    kind what;
    // Used only for kind::file; the other kinds put no content on disk.
    std::size_t file_size;
    int loaded; // the size reported and sent; 0 for a refusal
    // Read only when loaded is 0, so the accepted cases can leave it null.
    const char *error;
};

class image_loading : public testing::TestWithParam<load_case> {};

TEST_P(image_loading, takes_at_most_4096_bytes_or_refuses_before_the_port)
{
    const load_case &c = GetParam();
    scratch dir;
    const bytes content = sample_image(c.file_size);
    std::string path = dir.path("fw.bin");
    // For kind::missing neither branch runs, and path names nothing.
    if (c.what == kind::file)
        dir.file("fw.bin", content);
    else if (c.what == kind::directory)
        std::filesystem::create_directory(path);

    pty_peer peer;
    peer_run pr = run_on(peer, {"-v", path});

    std::string expected = head(peer.path(), " verify") + "\n File   : " + path;
    if (c.loaded == 0) {
        expected += std::string("\n Error on ") + c.error + " file '" + path + "'!\n";
        EXPECT_EQ(pr.result.status, 1);
        EXPECT_TRUE(pr.sessions.empty()) << "the port was opened";
    } else {
        expected +=
            "\n  got " + std::to_string(c.loaded) + " bytes\n\n   verifying...\n" + sent(c.loaded) + "\n";
        EXPECT_EQ(pr.result.status, 0);
        ASSERT_EQ(pr.sessions.size(), 1u);
        // Needs loaded <= file_size. For longer_is_cut, the first 4096 of 6000 bytes must arrive
        // and the last 1904 must not.
        EXPECT_EQ(pr.sessions[0].bytes, frame(op_verify, bytes(content.begin(), content.begin() + c.loaded)));
    }
    EXPECT_EQ(pr.result.out, expected);
    EXPECT_EQ(pr.result.err, "");
}

// A directory can be opened for reading but not read, so it fails at "reading" like the empty
// file; only the missing path fails at "opening".
INSTANTIATE_TEST_SUITE_P(image, image_loading,
                         testing::Values(load_case{"one_byte", kind::file, 1, 1, nullptr},
                                         load_case{"exactly_4096", kind::file, 4096, 4096, nullptr},
                                         load_case{"longer_is_cut", kind::file, 6000, 4096, nullptr},
                                         load_case{"empty", kind::file, 0, 0, "reading"},
                                         load_case{"directory", kind::directory, 0, 0, "reading"},
                                         load_case{"missing", kind::missing, 0, 0, "opening"}),
                         [](const testing::TestParamInfo<load_case> &i) { return i.param.name; });

// A FIFO hands the image over as its writer writes it; one read would take
// only the first piece and program a truncated image.
TEST(image_from_fifo, is_read_until_the_end_of_the_file)
{
    scratch dir;
    const std::string path = dir.path("fw.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const bytes image = sample_image(1000);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own
    // thread. The 1000 bytes go as 300, 300, 300 and 100.
    std::thread writer([&] {
        std::ofstream out(path, std::ios::binary);
        for (std::size_t off = 0; off < image.size(); off += 300) {
            std::size_t n = std::min<std::size_t>(300, image.size() - off);
            out.write(reinterpret_cast<const char *>(image.data() + off), static_cast<std::streamsize>(n));
            out.flush();
            // The pause lets the reader drain one piece before the next, or the pipe could merge
            // them into one read.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    pty_peer peer;
    peer_run pr = run_on(peer, {"-v", path});
    writer.join();

    EXPECT_EQ(pr.result.out, head(peer.path(), " verify") + file_lines(path, 1000) + "\n   verifying...\n" +
                                 sent(1000) + "\n");
    EXPECT_EQ(pr.result.status, 0);
    ASSERT_EQ(pr.sessions.size(), 1u);
    EXPECT_EQ(pr.sessions[0].bytes, frame(op_verify, image));
}

} // namespace
