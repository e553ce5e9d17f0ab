// The streaming loop both programs share: each chunk reaches the cipher whole,
// in one call, a chunk the cipher refuses is never handed on, and what a
// failed read left in the chunk buffer is wiped.
#include "block_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// A source file of the given size in an unlinked temporary file, rewound.
int source_of(size_t size) {
    FILE *file = tmpfile();
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(fwrite(bytes.data(), 1, size, file), size);
    EXPECT_EQ(fflush(file), 0);
    const int fd = dup(fileno(file));
    fclose(file);
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    return fd;
}

struct Calls {
    std::vector<size_t> transformed;
    std::vector<size_t> written;
};

Calls *calls_of(const void *key) {
    return static_cast<Calls *>(const_cast<void *>(key));
}

int count_transform(uint8_t *blocks, size_t size, const void *key) {
    for (size_t i = 0; i < size; ++i) blocks[i] ^= 0x5A;
    calls_of(key)->transformed.push_back(size);
    return 0;
}

bool count_write(const uint8_t *, size_t size, void *sink) {
    calls_of(sink)->written.push_back(size);
    return true;
}

TEST(StreamBlocks, HandsEachChunkToTheCipherWholeInOneCall) {
    struct Row {
        size_t source_bytes;
        std::vector<size_t> chunks;
    };
    const Row rows[] = {
        {16, {16}},
        {20, {32}},
        {kChunkBytes, {kChunkBytes}},
        {2 * kChunkBytes + 5, {kChunkBytes, kChunkBytes, 16}},
    };
    for (const Row &row : rows) {
        const int fd = source_of(row.source_bytes);
        Calls calls;
        const StreamResult result =
            stream_blocks({fd, count_transform, &calls, count_write, &calls, uint8_t{' '}});
        close(fd);
        EXPECT_EQ(result.stop, StreamStop::kEnded) << row.source_bytes;
        EXPECT_EQ(result.bytes_read, row.source_bytes);
        EXPECT_EQ(calls.transformed, row.chunks) << row.source_bytes;
        EXPECT_EQ(calls.written, row.chunks) << row.source_bytes;
    }
}

int refuse(uint8_t *, size_t, const void *) {
    return 1;
}

bool write_to_fd(const uint8_t *data, size_t size, void *sink) {
    return write(*static_cast<int *>(sink), data, size) == static_cast<ssize_t>(size);
}

// A refused chunk still holds its input: the process ends before it goes out.
// The dying child is a fork sharing the sink's file, which must stay empty.
TEST(StreamBlocksDeathTest, ARefusedChunkIsNeverHandedOn) {
    GTEST_FLAG_SET(death_test_style, "fast");
    FILE *written = tmpfile();
    int sink_fd = fileno(written);
    const int fd = source_of(100);
    EXPECT_DEATH(stream_blocks({fd, refuse, nullptr, write_to_fd, &sink_fd, uint8_t{' '}}), "");
    close(fd);
    EXPECT_EQ(lseek(sink_fd, 0, SEEK_END), 0);
    fclose(written);
}

bool remember_where(const uint8_t *data, size_t, void *sink) {
    *static_cast<const uint8_t **>(sink) = data;
    return true;
}

int leave_as_they_are(uint8_t *, size_t, const void *) {
    return 0;
}

// A read that fails after part of a chunk has arrived leaves that part in the
// shared chunk buffer: it is wiped before the call returns, with the tool's
// padding and without it (the companion's). The source is a pipe that holds
// less than a chunk and is never closed, read without blocking, so the read
// after its bytes fails with EAGAIN; the buffer's place is learnt from an
// earlier stream's sink.
TEST(StreamBlocks, WipesWhatAFailedReadLeftInTheChunk) {
    const uint8_t *chunk = nullptr;
    const int first = source_of(16);
    stream_blocks({first, leave_as_they_are, nullptr, remember_where, &chunk, uint8_t{' '}});
    close(first);
    ASSERT_NE(chunk, nullptr);
    for (const std::optional<uint8_t> pad :
         {std::optional<uint8_t>{' '}, std::optional<uint8_t>{}}) {
        SCOPED_TRACE(pad ? "padded" : "not padded");
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
        const std::vector<uint8_t> secret(4000, 0xA5);
        ASSERT_EQ(write(ends[1], secret.data(), secret.size()), ssize_t(secret.size()));
        Calls calls;
        const StreamResult result =
            stream_blocks({ends[0], count_transform, &calls, count_write, &calls, pad});
        EXPECT_EQ(result.stop, StreamStop::kReadFailed);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(calls.written, std::vector<size_t>{});
        EXPECT_EQ(std::vector<uint8_t>(chunk, chunk + kChunkBytes),
                  std::vector<uint8_t>(kChunkBytes, 0));
        close(ends[0]);
        close(ends[1]);
    }
}

}  // namespace
