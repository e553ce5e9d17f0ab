// The streaming loop of both programs: a file read in chunks, each chunk's
// 16-byte blocks turned in place by the cipher in one call and handed on, so
// memory stays the same whatever the file's size.
#ifndef CFGCRYPT_BLOCK_STREAM_H
#define CFGCRYPT_BLOCK_STREAM_H

#include <cstddef>
#include <cstdint>
#include <optional>

inline constexpr size_t kBlockBytes = 16;
// A multiple of the block size, so only a file's last chunk can end inside a
// block.
inline constexpr size_t kChunkBytes = 64 * 1024;

enum class StreamStop {
    kEnded,         // the source was read to its end and every chunk handed on
    kReadFailed,    // a read of the source failed
    kWriteFailed,   // write refused a chunk
    kPartialBlock,  // no pad byte, and the source ended inside a block
};

struct StreamResult {
    StreamStop stop;
    uint64_t bytes_read;  // from the source, in the chunks read whole (no padding)
    bool source_ended;    // a chunk came short: the end of the source was seen
};

struct BlockStream {
    int source_fd;
    // Turns size bytes of whole blocks (at most kChunkBytes, starting on a
    // 16-byte boundary) in place under key, which is passed through untouched:
    // 0 when done, else nonzero with the blocks left as they were, as the
    // library's ECB functions do.
    int (*transform)(uint8_t *blocks, size_t size, const void *key);
    const void *key;
    // Takes size bytes of turned blocks: true when they are kept, false with
    // errno set when not. sink is passed through untouched.
    bool (*write)(const uint8_t *data, size_t size, void *sink);
    void *sink;
    // Fills the source's last block up to 16 bytes; without it a last block
    // that falls short stops the stream and nothing of its chunk is handed on.
    std::optional<uint8_t> pad_byte;
    // A terminal to show a progress line on while the stream runs long (see
    // progress_line.h); -1, or any descriptor that is not a terminal: none.
    int progress_fd = -1;
    // Bytes already read from the source (at most kChunkBytes), which the
    // stream takes as the start of its first chunk.
    const uint8_t *prefix = nullptr;
    size_t prefix_size = 0;
};

// Reads stream.source_fd with read_full, kChunkBytes at a time, turns the
// blocks of each chunk in place with one transform call and hands the chunk to
// write, until a chunk comes short (the end of the source) or the first
// failure; no read follows a refused chunk. An empty chunk is never handed on,
// so an empty source writes nothing. A transform that refuses a chunk aborts
// the process (the chunk buffer wiped first), since the chunk still holds its
// input, which must never go out in the transform's place. All calls share one
// static chunk buffer (not reentrant); the part that held data, plaintext on
// one side of the cipher, is wiped with explicit_bzero before the call
// returns. errno is as the failure left it. A progress line drawn on
// stream.progress_fd is cleared before it returns.
StreamResult stream_blocks(const BlockStream &stream);

#endif
