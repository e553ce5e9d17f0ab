// Runs of consecutive blocks, internal to the library: the modes whose blocks
// are independent of each other (ECB, CBC decryption, the CTR keystream) hand
// them over together so that several blocks are in flight at once.
#ifndef CFGCRYPT_AESCRYPT_H
#define CFGCRYPT_AESCRYPT_H

#include <cstddef>
#include <cstdint>

#include "aes.h"

// Encrypt (decrypt) `blocks` consecutive 16-byte blocks from in to out, which
// may be the same buffer: the bytes of aes_encrypt (aes_decrypt) on each block
// in turn. Returns 1 with nothing written when ctx holds no valid key.
int aes_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks, const aes_enc_ctx *ctx);
int aes_decrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks, const aes_dec_ctx *ctx);

#endif
