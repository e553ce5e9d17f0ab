// Linked into a test copy of the tool: the kernel's secure random source is
// unavailable, as on a kernel without getrandom.
#include <errno.h>
#include <sys/random.h>

extern "C" ssize_t getrandom(void *, size_t, unsigned int) {
    errno = ENOSYS;
    return -1;
}
