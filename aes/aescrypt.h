// Runs of consecutive blocks, internal to the library. The modes whose blocks
// are independent of each other (ECB, CBC decryption, CTR) hand them over
// together so that several blocks are in flight at once; the chained modes
// (CBC encryption, CFB, OFB) hand them over together so that the chaining
// value stays in registers.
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

// As above, each output block then XORed with the block at the same place in
// mask: out[i] = cipher(in[i]) ^ mask[i]. out may be in or mask.
int aes_encrypt_blocks_xor(const uint8_t *in, const uint8_t *mask, uint8_t *out, size_t blocks,
                           const aes_enc_ctx *ctx);
int aes_decrypt_blocks_xor(const uint8_t *in, const uint8_t *mask, uint8_t *out, size_t blocks,
                           const aes_dec_ctx *ctx);

// The modes whose cipher input is the previous block's output, over `blocks`
// whole blocks, with E the block encryption and iv the chaining value C:
//   cbc_encrypt  C = E(C ^ in[i]),  out[i] = C
//   cfb_encrypt  C = E(C) ^ in[i],  out[i] = C
//   cfb_decrypt  out[i] = E(C) ^ in[i],  C = in[i]
//   ofb          C = E(C),  out[i] = C ^ in[i]
// iv is left holding the final C. out may be in. Returns 1 with nothing read
// or written when ctx holds no valid key.
enum class AesChain { cbc_encrypt, cfb_encrypt, cfb_decrypt, ofb };
int aes_encrypt_chain(AesChain chain, const uint8_t *in, uint8_t *out, size_t blocks,
                      uint8_t iv[16], const aes_enc_ctx *ctx);

#endif
