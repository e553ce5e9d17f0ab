// A wrapped key file: a file key encrypted as one block under the master key.
#ifndef CFGCRYPT_WRAPPED_KEY_H
#define CFGCRYPT_WRAPPED_KEY_H

#include <cstdint>
#include <string>

#include "block_stream.h"
#include "key_text.h"

// Decrypts a wrapped key file's 16 bytes under the master key into key_text
// (16 characters and a zero): true when they are a key text. Wipes its own
// copies; key_text is the caller's to wipe, also after false.
bool unwrap_key_block(const uint8_t wrapped[kBlockBytes], char key_text[kKeyLength + 1]);

// True when the regular file at path is 16 bytes that unwrap to a key text:
// a wrapped key file, and not, short of a chance of about one in 10^10, an
// encrypted copy. Opens nothing that is not a regular file; wipes what it read.
bool holds_wrapped_key(const std::string &path);

#endif
