#include "block_stream.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "full_io.h"

namespace {

// On a 16-byte boundary, so that on the processor's AES engine the library
// encrypts it where it is rather than through a staging buffer.
alignas(16) uint8_t chunk[kChunkBytes];

// Reads, turns and hands on chunks; *touched grows to cover every byte of the
// chunk buffer that held data.
StreamResult stream_chunks(const BlockStream &stream, size_t *touched) {
    StreamResult result = {StreamStop::kEnded, 0, false};
    for (;;) {
        const ssize_t got = read_full(stream.source_fd, chunk, kChunkBytes);
        if (got < 0) {
            // A failed read may have filled any part of the chunk.
            *touched = kChunkBytes;
            result.stop = StreamStop::kReadFailed;
            return result;
        }
        const size_t length = static_cast<size_t>(got);
        result.bytes_read += length;
        result.source_ended = length < kChunkBytes;
        size_t blocks_end = length;
        if (length % kBlockBytes != 0) {
            if (!stream.pad_byte) {
                *touched = std::max(*touched, length);
                result.stop = StreamStop::kPartialBlock;
                return result;
            }
            blocks_end = (length / kBlockBytes + 1) * kBlockBytes;
            memset(chunk + length, *stream.pad_byte, blocks_end - length);
        }
        *touched = std::max(*touched, blocks_end);
        if (blocks_end > 0 && stream.transform(chunk, blocks_end, stream.key) != 0) {
            explicit_bzero(chunk, sizeof chunk);
            abort();
        }
        if (blocks_end > 0 && !stream.write(chunk, blocks_end, stream.sink)) {
            result.stop = StreamStop::kWriteFailed;
            return result;
        }
        if (result.source_ended) return result;
    }
}

}  // namespace

StreamResult stream_blocks(const BlockStream &stream) {
    size_t touched = 0;
    const StreamResult result = stream_chunks(stream, &touched);
    const int saved = errno;
    explicit_bzero(chunk, touched);
    errno = saved;
    return result;
}
