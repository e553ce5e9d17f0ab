// A wrapped key file: a file key's 16 characters encrypted as one AES-128
// block under the master key, and nothing else. Made, read and unwrapped here
// only, for the tool, its companion and the companion's folder check.
#ifndef CFGCRYPT_WRAPPED_KEY_H
#define CFGCRYPT_WRAPPED_KEY_H

#include <cstdint>
#include <string>

#include "block_stream.h"
#include "cfgcrypt/aes.h"
#include "key_text.h"

// Encrypts key_text under the master key into wrapped, expanding the master
// key into ctx (the caller's one context, which it then holds).
void wrap_key(const char key_text[kKeyLength], uint8_t wrapped[kBlockBytes], aes_enc_ctx *ctx);

// Decrypts a wrapped key file's 16 bytes under the master key into key_text
// (16 characters and a zero): true when they are a key text. Wipes its own
// copies; key_text is the caller's to wipe, also after false.
bool unwrap_key_block(const uint8_t wrapped[kBlockBytes], char key_text[kKeyLength + 1]);

enum class WrappedKeyRead {
    kKey,         // 16 bytes that unwrap to a key text
    kMissing,     // nothing of that name
    kNotRegular,  // a link, a folder, a device, a pipe: never opened
    kUnreadable,  // cannot be opened or read (errno set)
    kShort,       // fewer than 16 bytes: what a cut append or power loss leaves
    kLong,        // more than 16 bytes: no wrapped key
    kNoKey,       // 16 bytes that unwrap to no key text
};

// Reads the file name in folder_fd (AT_FDCWD for a path) as a wrapped key file,
// never waiting on a pipe, and unwraps it into key_text on kKey. A link is
// followed only with follow_link (a path a user names); in an output folder it
// is never a wrapped key. Wipes what it read; key_text is the caller's to wipe.
// errno tells why on kUnreadable.
WrappedKeyRead read_wrapped_key(int folder_fd, const std::string &name,
                                char key_text[kKeyLength + 1], bool follow_link = false);

// What is wrong with a file read as above, for a message: "is not 16 bytes
// long", "holds no key under the master key", and so on.
std::string wrapped_key_fault(WrappedKeyRead read, int error);

#endif
