/*
 * Wraps and unwraps file keys as single AES-128 blocks under the master key, and reads a wrapped
 * key file from a folder. read_wrapped_key checks the name with fstatat, opens it without
 * blocking, checks the open descriptor again, reads up to 17 bytes and hands exactly 16 to
 * unwrap_key_block. wrapped_key_fault turns each outcome into message text. Reading and unwrapping
 * wipe their own copies of key material.
 */
#include "wrapped_key.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "full_io.h"
#include "master_key.h"

void wrap_key(const char key_text[kKeyLength], uint8_t wrapped[kBlockBytes], aes_enc_ctx *ctx) {
    aes_init();
    aes_encrypt_key128(key_bytes(kMasterKey), ctx);
    aes_encrypt(key_bytes(key_text), wrapped, ctx);
}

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
    // strlen stops at the first zero byte, so a decrypted block holding a zero reaches is_key_text
    // with fewer than 16 characters.
    return is_key_text(key_text, strlen(key_text));
}

WrappedKeyRead read_wrapped_key(int folder_fd, const std::string &name,
                                char key_text[kKeyLength + 1], bool follow_link) {
    struct stat status;
    if (fstatat(folder_fd, name.c_str(), &status, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? WrappedKeyRead::kMissing : WrappedKeyRead::kUnreadable;
    // Checking before opening means a pipe, device or folder is never opened, and a link counts as
    // not regular unless follow_link.
    if (!S_ISREG(status.st_mode)) return WrappedKeyRead::kNotRegular;
    const int fd = openat(folder_fd, name.c_str(),
                          O_RDONLY | (follow_link ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return WrappedKeyRead::kUnreadable;
    // One byte more than a key, so that a longer file reads more than 16.
    uint8_t wrapped[kBlockBytes + 1];
    WrappedKeyRead read = WrappedKeyRead::kUnreadable;
    // Checked again on the descriptor because the name may have been replaced between fstatat and
    // openat.
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const ssize_t got = regular ? read_full(fd, wrapped, sizeof wrapped) : -1;
    // Saved before explicit_bzero and close can change errno, and restored so a kUnreadable caller
    // sees the read's error.
    const int error = errno;
    if (!regular)
        read = WrappedKeyRead::kNotRegular;
    else if (got < 0)
        read = WrappedKeyRead::kUnreadable;
    else if (got < static_cast<ssize_t>(kBlockBytes))
        read = WrappedKeyRead::kShort;
    else if (got > static_cast<ssize_t>(kBlockBytes))
        read = WrappedKeyRead::kLong;
    else
        read = unwrap_key_block(wrapped, key_text) ? WrappedKeyRead::kKey : WrappedKeyRead::kNoKey;
    explicit_bzero(wrapped, sizeof wrapped);
    close(fd);
    errno = error;
    return read;
}

std::string wrapped_key_fault(WrappedKeyRead read, int error) {
    switch (read) {
        case WrappedKeyRead::kKey:
            return "";
        case WrappedKeyRead::kMissing:
            return "does not exist";
        case WrappedKeyRead::kNotRegular:
            return "is not a regular file";
        case WrappedKeyRead::kUnreadable:
            return std::string("cannot be read: ") + strerror(error);
        case WrappedKeyRead::kShort:
        case WrappedKeyRead::kLong:
            return "is not 16 bytes long";
        case WrappedKeyRead::kNoKey:
            return "holds no key under the master key";
    }
    // Reached only by a value outside the listed enumerators.
    return "";
}
