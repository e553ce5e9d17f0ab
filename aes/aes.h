/*
 * AES (FIPS-197) for 128-, 192- and 256-bit keys, and the modes of operation
 * ECB, CBC, CFB128, OFB and CTR (NIST SP 800-38A) over it.
 *
 * Plain C interface. Every function returns 0 for success and 1 for failure,
 * prints nothing, allocates nothing and tests no pointer for null: callers pass
 * valid buffers of the sizes shown. Keys and blocks are byte arrays read and
 * written byte by byte, so they need no alignment and every result is the same
 * on any host byte order.
 *
 * Secrets: before returning, every function wipes (explicit_bzero) the key
 * material, keystream and plaintext it placed in stack memory of its own. It
 * cannot know when a context or a buffer of the caller's is finished with: the
 * caller wipes those, contexts above all (they hold the whole key schedule; a
 * 128-bit decryption context holds the cipher key itself), and the iv of OFB,
 * left holding the last keystream block. Single words the compiler spills from
 * registers to stack slots are not chased.
 *
 * Threads: any function may run in several threads at once as long as each
 * call has its own context and buffers; a context that a function takes const
 * may be shared. CFB, OFB and CTR write ctx->stream_pos: one context per
 * stream. The one process-wide state is the processor probe's cache, a byte
 * that key expansion reads and writes through atomic operations (every probe
 * on a processor sets the same bits), so concurrent key expansions are no
 * data race.
 */
#ifndef CFGCRYPT_AES_H
#define CFGCRYPT_AES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface below is all a shared build of the library exports. */
#pragma GCC visibility push(default)

/*
 * Key schedule and stream state. Encryption and decryption contexts share one
 * layout (244 bytes) under two names so that interfaces keep them apart.
 * round_keys: the schedule, each word holding four bytes with the first in the
 *   least significant position; words past the schedule are never written.
 * rounds_x16: 16 x rounds (160, 192, 224); any other value marks a context with
 *   no valid key, which every block function rejects.
 * hw_mode: 0xFF when the modes hand whole blocks to the processor's AES engine
 *   (the context must then start on a 16-byte boundary), else 0.
 * stream_pos: byte position inside the current block for CFB, OFB and CTR.
 * reserved: 0 after key expansion; nothing reads it.
 * Contexts own nothing and may be copied; wipe each copy when done with it.
 */
typedef struct aes_enc_ctx {
    uint32_t round_keys[60];
    uint8_t rounds_x16;
    uint8_t hw_mode;
    uint8_t stream_pos;
    uint8_t reserved;
} aes_enc_ctx;

typedef struct aes_dec_ctx {
    uint32_t round_keys[60];
    uint8_t rounds_x16;
    uint8_t hw_mode;
    uint8_t stream_pos;
    uint8_t reserved;
} aes_dec_ctx;

/* Does nothing and returns 0: the tables are constants of the program. */
int aes_init(void);

/*
 * Expand a 16-, 24- or 32-byte key into ctx for encryption (words 0..43, 0..51
 * or 0..59), then clear the info bytes, set rounds_x16 and decide hw_mode from
 * the processor probe. Always return 0.
 */
int aes_encrypt_key128(const uint8_t key[16], aes_enc_ctx *ctx);
int aes_encrypt_key192(const uint8_t key[24], aes_enc_ctx *ctx);
int aes_encrypt_key256(const uint8_t key[32], aes_enc_ctx *ctx);

/*
 * key_len in bytes (16, 24, 32) or bits (128, 192, 256): the matching expansion
 * above. Any other key_len returns 1 and leaves ctx untouched.
 */
int aes_encrypt_key(const uint8_t *key, int key_len, aes_enc_ctx *ctx);

/*
 * Encrypt one block; in and out may be the same buffer. Reads only ctx, always
 * in software. Returns 1 and leaves out untouched when ctx holds no valid key.
 */
int aes_encrypt(const uint8_t in[16], uint8_t out[16], const aes_enc_ctx *ctx);

/*
 * Expand a key into ctx for decryption: the schedule in the order decryption
 * uses it, inner round keys passed through InvMixColumns, the cipher key last
 * (for 128-bit keys, words 40..43 hold it unchanged). Info bytes as for
 * encryption. Always return 0.
 */
int aes_decrypt_key128(const uint8_t key[16], aes_dec_ctx *ctx);
int aes_decrypt_key192(const uint8_t key[24], aes_dec_ctx *ctx);
int aes_decrypt_key256(const uint8_t key[32], aes_dec_ctx *ctx);

/* As aes_encrypt_key, for decryption: 1 and ctx untouched for a bad key_len. */
int aes_decrypt_key(const uint8_t *key, int key_len, aes_dec_ctx *ctx);

/*
 * Decrypt one block; in and out may be the same buffer. Reads only ctx.
 * Returns 1 and leaves out untouched when ctx holds no valid key.
 */
int aes_decrypt(const uint8_t in[16], uint8_t out[16], const aes_dec_ctx *ctx);

/*
 * Modes of operation. length is a byte count; a negative length returns 1.
 * out may equal in; other overlaps are not supported. On a context whose
 * hw_mode is 0xFF, whole blocks go to the processor's AES engine, which needs
 * the context on a 16-byte boundary (else 1); the bytes written and the
 * chaining state left behind are those of the software path.
 */

/* ECB: length a multiple of 16, else 1 with nothing read or written. */
int aes_ecb_encrypt(const uint8_t *in, uint8_t *out, int32_t length, const aes_enc_ctx *ctx);
int aes_ecb_decrypt(const uint8_t *in, uint8_t *out, int32_t length, const aes_dec_ctx *ctx);

/*
 * CBC: length a multiple of 16, else 1 with nothing read or written. iv holds
 * the chaining value and is left holding the last ciphertext block.
 */
int aes_cbc_encrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                    const aes_enc_ctx *ctx);
int aes_cbc_decrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                    const aes_dec_ctx *ctx);

/*
 * CFB with 128-bit feedback and OFB, any length; a message may be split over
 * calls at any byte. iv and ctx->stream_pos carry the state between calls;
 * on failure stream_pos keeps its value from before the call. Both directions
 * of CFB and OFB use an encryption context.
 */
int aes_cfb_encrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                    aes_enc_ctx *ctx);
int aes_cfb_decrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                    aes_enc_ctx *ctx);
int aes_ofb_crypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                  aes_enc_ctx *ctx);

/*
 * Advances the caller's 16-byte counter block in place; the library never
 * interprets the counter otherwise.
 */
typedef void (*aes_counter_step)(uint8_t counter[16]);

/*
 * CTR, any length, both directions; a message may be split over calls at any
 * byte. counter holds the counter value of the current block; counter_step is
 * called once for each block whose 16 keystream bytes are used up, never for
 * a block a call leaves unfinished. The step is taken:
 * - for a block the call starts and uses up, as soon as its value has been
 *   copied out, so such a call ending on a block boundary leaves counter
 *   stepped and stream_pos 0;
 * - for a block an earlier call started, once the call needs a byte beyond
 *   it. A call that ends exactly where that block ends leaves counter not yet
 *   stepped and stream_pos 16; the next call with data steps it first.
 * A new message needs a new counter value, never used before under this key,
 * written into counter together with aes_mode_reset. Never go on with the old
 * buffer after a reset: it may still hold a value whose keystream was used.
 */
int aes_ctr_crypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t counter[16],
                  aes_counter_step counter_step, aes_enc_ctx *ctx);

/*
 * Start a new CFB, OFB or CTR stream on ctx: stream_pos = 0, nothing else
 * changes (hw_mode included). The caller supplies the new IV or counter.
 * Returns 0.
 */
int aes_mode_reset(aes_enc_ctx *ctx);

/*
 * Self-test of address arithmetic: rounds `alignment` consecutive addresses
 * down and up to multiples of alignment; returns 0 for the powers of two 4, 8
 * and 16, 1 for every other alignment. The engine path rounds no address: it
 * only tests the low four bits of an address (& 15), refusing a misaligned
 * context and passing misaligned data through an aligned staging buffer.
 */
int aes_test_alignment_detection(uint32_t alignment);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
