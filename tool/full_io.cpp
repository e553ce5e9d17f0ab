/*
 * Loops the plain read and write calls until the whole request has moved, and retries any call
 * that a signal interrupted.
 */
#include "full_io.h"

#include <errno.h>
#include <unistd.h>

ssize_t read_full(int fd, void *buffer, size_t size) {
    char *bytes = static_cast<char *>(buffer);
    size_t filled = 0;
    while (filled < size) {
        const ssize_t got = read(fd, bytes + filled, size - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file: the count read so far goes back as a short count.
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

bool write_all(int fd, const void *data, size_t size) {
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t put = write(fd, bytes, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that moves nothing would loop forever, so it fails as an I/O error instead.
        if (put == 0) {
            errno = EIO;
            return false;
        }
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}
