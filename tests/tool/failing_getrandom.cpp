// Linked into test copies of the tool: the kernel's secure random source
// serves CFGCRYPT_GOOD_RANDOM_CALLS requests and is unavailable from then on,
// as on a kernel without getrandom. The requests it serves are filled with the
// alphabet position of "A", so each of them yields one whole key.
#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include "Common.h"

extern "C" ssize_t getrandom(void *buffer, size_t size, unsigned int) {
    static int served = 0;
    if (served == CFGCRYPT_GOOD_RANDOM_CALLS) {
        errno = ENOSYS;
        return -1;
    }
    ++served;
    const char *alphabet = RandAesArray();
    const char *letter_a = static_cast<const char *>(memchr(alphabet, 'A', 64));
    memset(buffer, static_cast<int>(letter_a - alphabet), size);
    return static_cast<ssize_t>(size);
}
