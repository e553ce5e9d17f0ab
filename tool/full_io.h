// Whole reads and writes on file descriptors: the kernel may move fewer bytes
// than asked for, or be interrupted by a signal, and callers want either all
// of it or a clear failure.
#ifndef CFGCRYPT_FULL_IO_H
#define CFGCRYPT_FULL_IO_H

#include <sys/types.h>

#include <cstddef>

// Reads until size bytes are in buffer or the end of the file is reached.
// Returns the count read (below size only at the end), or -1 with errno set.
ssize_t read_full(int fd, void *buffer, size_t size);

// Writes all size bytes; false with errno set when any write fails.
bool write_all(int fd, const void *data, size_t size);

#endif
