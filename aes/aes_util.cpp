// The library's version and the wipe callers use for their own contexts and
// buffers.
#include <string.h>

#include "aes.h"

extern "C" int aes_version(void) {
    return CFGCRYPT_VERSION_NUMBER;
}

// explicit_bzero is a call the compiler may not remove, even when the memory
// is never read again, unlike a memset before the end of its lifetime. An
// empty buffer may come as a null pointer, which explicit_bzero does not take.
extern "C" int aes_wipe(void *p, size_t n) {
    if (n != 0) explicit_bzero(p, n);
    return 0;
}
