// Whole reads and writes on file descriptors: the kernel may move fewer bytes
// than asked for, or be interrupted by a signal, and callers want either all
// of it or a clear failure.
#ifndef CFGCRYPT_FULL_IO_H
#define CFGCRYPT_FULL_IO_H

#include <sys/types.h>

#include <cstddef>

// Inputs and outputs may be larger than 2 GiB on 32-bit targets too: every
// target is built with 64-bit file offsets.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

// Reads until size bytes are in buffer or the end of the file is reached.
// Returns the count read (below size only at the end), or -1 with errno set.
ssize_t read_full(int fd, void *buffer, size_t size);

// Writes all size bytes; false with errno set when any write fails.
bool write_all(int fd, const void *data, size_t size);

#endif
