#include "block_stream.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "full_io.h"
#include "progress_line.h"

namespace {

// On a 16-byte boundary, so that on the processor's AES engine the library
// encrypts it where it is rather than through a staging buffer.
alignas(16) uint8_t chunk[kChunkBytes];

// Reads, turns and hands on chunks; *touched grows to cover every byte of the
// chunk buffer that held data.
StreamResult stream_chunks(const BlockStream &stream, size_t *touched) {
    StreamResult result = {StreamStop::kEnded, 0, false};
    size_t prefix = std::min(stream.prefix_size, kChunkBytes);
    if (prefix > 0) memcpy(chunk, stream.prefix, prefix);
    for (;;) {
        ssize_t got = read_full(stream.source_fd, chunk + prefix, kChunkBytes - prefix);
        if (got >= 0) got += static_cast<ssize_t>(prefix);
        prefix = 0;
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

// The caller's write, followed by the progress line's count of what it took.
struct ProgressSink {
    const BlockStream *stream;
    ProgressLine line;
};

bool write_counted(const uint8_t *data, size_t size, void *sink) {
    ProgressSink *to = static_cast<ProgressSink *>(sink);
    if (!to->stream->write(data, size, to->stream->sink)) return false;
    progress_add(&to->line, size, progress_clock());
    return true;
}

}  // namespace

StreamResult stream_blocks(const BlockStream &stream) {
    size_t touched = 0;
    struct stat source;
    const uint64_t total = fstat(stream.source_fd, &source) == 0 && S_ISREG(source.st_mode)
                               ? static_cast<uint64_t>(source.st_size)
                               : 0;
    ProgressSink counted = {&stream, progress_begin(stream.progress_fd, total, progress_clock())};
    BlockStream shown = stream;
    if (counted.line.fd >= 0) {
        shown.write = write_counted;
        shown.sink = &counted;
    }
    const StreamResult result = stream_chunks(shown, &touched);
    const int saved = errno;
    progress_end(&counted.line);
    explicit_bzero(chunk, touched);
    errno = saved;
    return result;
}
