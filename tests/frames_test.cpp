// SPDX-License-Identifier: MIT
// The frames on the wire, their order and the settles between them.

#include "common.h"

namespace {

TEST(frames, full_run_sends_erase_write_verify_with_two_settles)
{
    scratch dir;
    const bytes image = sample_image(512);
    const std::string path = dir.file("fw.bin", image);
    pty_peer peer;
    peer_run pr = run_on(peer, {"-e", "-w", "-v", path});

    EXPECT_EQ(pr.result.out, "\n"
                             "Control program for the serial AT89Cx051-programmer\n" ZELMU_VERSION_LINE "\n"
                             "  zelmu <device> [-e|--erase] [-w|--write] [-v|--verify] [-t|--test] [<file>]\n"
                             "\n"
                             " Device : " +
                                 peer.path() +
                                 "\n"
                                 " Actions: erase write verify\n"
                                 " File   : " +
                                 path +
                                 "\n"
                                 "  got 512 bytes\n"
                                 "\n"
                                 "   erasing...\n"
                                 "   writing...\n"
                                 "    -> 512 Bytes sent\n"
                                 "   verifying...\n"
                                 "    -> 512 Bytes sent\n"
                                 "\n");
    EXPECT_EQ(pr.result.err, "");
    EXPECT_EQ(pr.result.status, 0);

    // Three sessions: the settles after erase and write each close and
    // reopen the port, the verify is followed by close_port alone.
    ASSERT_EQ(pr.sessions.size(), 3u);
    EXPECT_EQ(pr.sessions[0].bytes, frame(op_erase));
    EXPECT_EQ(pr.sessions[1].bytes, frame(op_write, image));
    EXPECT_EQ(pr.sessions[2].bytes, frame(op_verify, image));
    for (std::size_t k : {1, 2}) {
        const double settle = pr.sessions[k].first_byte - pr.sessions[k - 1].last_byte;
        EXPECT_GE(settle, settle_gap) << "settle " << k;
        EXPECT_LE(settle, settle_max) << "settle " << k;
    }
    EXPECT_GE(pr.result.seconds, 2.0);
}

TEST(frames, test_sends_the_pattern_alone_without_a_settle)
{
    pty_peer peer;
    peer_run pr = run_on(peer, {"-t"});

    EXPECT_EQ(pr.result.out, head(peer.path(), " test") + "\n   transmission test...\n\n");
    EXPECT_EQ(pr.result.status, 0);
    ASSERT_EQ(pr.sessions.size(), 1u);
    const bytes &wire = pr.sessions[0].bytes;
    ASSERT_EQ(wire.size(), 258u);
    EXPECT_EQ(wire, frame(op_test, test_pattern()));
}

TEST(frames, erase_is_three_bytes_then_a_settle)
{
    pty_peer peer;
    peer_run pr = run_on(peer, {"--erase"});

    EXPECT_EQ(pr.result.out, head(peer.path(), " erase") + "\n   erasing...\n\n");
    EXPECT_EQ(pr.result.status, 0);
    ASSERT_EQ(pr.sessions.size(), 2u);
    EXPECT_EQ(pr.sessions[0].bytes, (bytes{0xEB, 0x98, 0x12}));
    EXPECT_TRUE(pr.sessions[1].bytes.empty());
    // The settle ends with the close of the run.
    const double settle = pr.sessions[1].closed - pr.sessions[0].last_byte;
    EXPECT_GE(settle, settle_gap);
    EXPECT_LE(settle, settle_max);
    EXPECT_GE(pr.result.seconds, 1.0);
}

// Frames are not escaped: control characters, XON/XOFF and the sync bytes
// go out as they are.
TEST(frames, write_sends_every_byte_value_unchanged_then_settles)
{
    scratch dir;
    bytes image = {0x00, 0x0A, 0x0D, 0x11, 0x13, 0xEB, 0x98, 0x0D, 0x0A, 0x00, 0xFF, 0x7F};
    for (int v = 0; v < 256; ++v)
        image.push_back(static_cast<unsigned char>(v));
    const std::string path = dir.file("fw.bin", image);
    pty_peer peer;
    peer_run pr = run_on(peer, {"--write", path});

    EXPECT_EQ(pr.result.out,
              head(peer.path(), " write") + file_lines(path, 268) + "\n   writing...\n" + sent(268) + "\n");
    EXPECT_EQ(pr.result.status, 0);
    ASSERT_EQ(pr.sessions.size(), 2u);
    EXPECT_EQ(pr.sessions[0].bytes, frame(op_write, image));
    EXPECT_TRUE(pr.sessions[1].bytes.empty());
    // The settle ends with the close of the run.
    const double settle = pr.sessions[1].closed - pr.sessions[0].last_byte;
    EXPECT_GE(settle, settle_gap);
    EXPECT_LE(settle, settle_max);
    EXPECT_GE(pr.result.seconds, 1.0);
}

} // namespace
