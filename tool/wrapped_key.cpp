#include "wrapped_key.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfgcrypt/aes.h"
#include "full_io.h"
#include "master_key.h"

bool unwrap_key_block(const uint8_t wrapped[kBlockBytes], char key_text[kKeyLength + 1]) {
    aes_dec_ctx ctx;
    aes_init();
    aes_decrypt_key128(key_bytes(kMasterKey), &ctx);
    uint8_t unwrapped[kBlockBytes];
    aes_decrypt(wrapped, unwrapped, &ctx);
    memcpy(key_text, unwrapped, kBlockBytes);
    key_text[kKeyLength] = '\0';
    explicit_bzero(unwrapped, sizeof unwrapped);
    explicit_bzero(&ctx, sizeof ctx);
    return is_key_text(key_text, strlen(key_text));
}

bool holds_wrapped_key(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status;
    uint8_t wrapped[kBlockBytes + 1];
    char key_text[kKeyLength + 1];
    // One byte more than a key: a longer file reads more than 16.
    const bool is_key = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                        read_full(fd, wrapped, sizeof wrapped) == kBlockBytes &&
                        unwrap_key_block(wrapped, key_text);
    explicit_bzero(key_text, sizeof key_text);
    explicit_bzero(wrapped, sizeof wrapped);
    close(fd);
    return is_key;
}
