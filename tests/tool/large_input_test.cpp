// A sparse input of 3 GiB and 5 bytes: sizes past 32 bits, streamed through
// in small memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "block_decryption.h"
#include "program_runner.h"

namespace {

const std::string kTool = CFGCRYPT_TOOL;
const std::string kKey = "Given0Key1Text23";
// 3 GiB is a multiple of 16, so the 5 extra bytes leave a last block that is only partly filled.
// The size is also above INT32_MAX, so any 32-bit signed offset would overflow.
constexpr int64_t kInputSize = 3LL * 1024 * 1024 * 1024 + 5;

void put(int fd, int64_t at, const std::string &text) {
    // An ASSERT inside a void helper returns only from put, not from the test.
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
}

// Reads one block at an absolute offset. EXPECT reports a short read, but the block is still
// returned.
Bytes block_at(int fd, int64_t at) {
    Bytes block(16);
    EXPECT_EQ(pread(fd, block.data(), 16, at), 16);
    return block;
}

TEST(LargeInput, ThreeGibibytesEncryptInSmallMemory) {
    ScratchDirectory scratch;
    const std::string input = scratch.path + "/huge.cfg";
    const int in = open(input.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(in, 0);
    // Growing the file with ftruncate leaves holes that read as zeros, so a 3 GiB input costs
    // almost no disk space.
    ASSERT_EQ(ftruncate(in, kInputSize), 0);
    const int64_t two_gib = 2LL * 1024 * 1024 * 1024;
    put(in, 0, "first block here");
    put(in, two_gib, "past 2 GiB mark!");
    put(in, kInputSize - 5, "tail!");
    close(in);

    const RunResult run =
        run_program(kTool, {"-k", kKey, "-f", "huge.cfg", "-p", "out"}, {scratch.path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "AES Key: " + kKey +
                           "\nGenerate Security Key File...\nGenerate Encrypt Config File...\n"
                           "Write file to out/Aeskey.txt!\nWrite file to out/huge_Security.enc!\n"
                           "Read file huge.cfg!\nWrite file to out/huge.cfg!\n");
    // The limit is 16 MiB in KiB, far below the input size, so the tool can pass only if it
    // streams the input.
    EXPECT_LT(run.peak_memory_kib, 16 * 1024);

    const std::string output = scratch.path + "/out/huge.cfg";
    // 3 GiB + 5 is padded up to 3 GiB + 16, which is 11 bytes more than the input.
    EXPECT_EQ(file_size(output), kInputSize + 11);
    const int out = open(output.c_str(), O_RDONLY);
    ASSERT_GE(out, 0);
    // Each block is decrypted alone at its own offset, so the output must not chain blocks
    // together; both offsets are multiples of 16.
    EXPECT_EQ(decrypt_blocks(kKey, block_at(out, 0)), to_bytes("first block here"));
    EXPECT_EQ(decrypt_blocks(kKey, block_at(out, two_gib)), to_bytes("past 2 GiB mark!"));
    // The block just after the written text lies in the hole and must decrypt to zeros.
    EXPECT_EQ(decrypt_blocks(kKey, block_at(out, two_gib + 16)), Bytes(16, 0));
    // The offset kInputSize - 5 is exactly 3 GiB, and the 5 tail bytes come back with 11 padding
    // spaces.
    EXPECT_EQ(decrypt_blocks(kKey, block_at(out, kInputSize - 5)), to_bytes("tail!           "));
    close(out);
}

}  // namespace
