// Encrypts and decrypts 16-byte blocks, each on its own, under AES-128. On
// the native build this is OpenSSL's libcrypto (aes-128-ecb without padding),
// an implementation nobody here wrote; cross builds use the library's own
// block cipher, itself checked against NIST's files.
#ifndef CFGCRYPT_BLOCK_DECRYPTION_H
#define CFGCRYPT_BLOCK_DECRYPTION_H

#include <string>

#include "program_runner.h"

// key_text: 16 characters whose codes are the key bytes; data: whole blocks.
Bytes decrypt_blocks(const std::string &key_text, const Bytes &data);
// key_text: as above; plain: whole blocks.
Bytes encrypt_blocks(const std::string &key_text, const Bytes &plain);

#endif
