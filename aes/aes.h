/*
 * AES (FIPS-197) for 128-, 192- and 256-bit keys, and the modes of operation
 * ECB, CBC, CFB128, OFB and CTR (NIST SP 800-38A) over it.
 *
 * Plain C interface; the header compiles as C89 to C2x and as C++98 to C++20.
 * Every function returns 0 for success and 1 for failure (aes_version returns
 * the version number), prints nothing, allocates nothing and tests no pointer
 * for null. Keys and blocks are byte arrays read and written byte by byte, so
 * they need no alignment and every result is the same on any host byte order.
 *
 * Null pointers: every pointer parameter must point to a valid buffer of the
 * size shown; the library never tests for null. The one exception: in and out
 * of the modes (and p of aes_wipe) may be null when the length is 0, as an
 * empty buffer often is. With GCC and clang the other pointer parameters carry
 * the nonnull attribute (CFGCRYPT_NONNULL below), so that -Wnonnull (in -Wall)
 * warns where a null one is passed visibly, and the compiler and sanitizers
 * may assume them valid. Each declaration below says which are non-null.
 *
 * Lengths: the modes take their byte count as int32_t. A size_t above
 * CFGCRYPT_MAX_LENGTH (2 GiB - 16) is not rejected by the compiler: converted
 * to int32_t, a value from 2^31 to 2^32 - 1 becomes negative (the call returns
 * 1 having done nothing), and a larger one loses its high bits (the call does
 * part of the work and returns 0). -Wconversion shows such conversions. Split
 * a longer buffer into pieces of at most CFGCRYPT_MAX_LENGTH bytes, a multiple
 * of 16: every mode continues a message across calls (see each mode).
 *
 * Secrets: before returning, every function wipes (explicit_bzero) the key
 * material, keystream and plaintext it placed in stack memory of its own. It
 * cannot know when a context or a buffer of the caller's is finished with: the
 * caller wipes those with aes_wipe, contexts above all (they hold the whole key
 * schedule; a 128-bit decryption context holds the cipher key itself), and the
 * iv of OFB, left holding the last keystream block. A memset of memory that is
 * not read again is removed by the optimiser; aes_wipe never is. Single words
 * the compiler spills from registers to stack slots are not chased.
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

#include <stddef.h>
#include <stdint.h>

/*
 * The version of this header: major, minor, patch, and as one number
 * (10000 x major + 100 x minor + patch). aes_version() gives the number of
 * the library linked, which for a shared library may be newer.
 */
#define CFGCRYPT_VERSION_MAJOR 1
#define CFGCRYPT_VERSION_MINOR 1
#define CFGCRYPT_VERSION_PATCH 0
#define CFGCRYPT_VERSION_NUMBER \
    (CFGCRYPT_VERSION_MAJOR * 10000 + CFGCRYPT_VERSION_MINOR * 100 + CFGCRYPT_VERSION_PATCH)
#define CFGCRYPT_VERSION_STRING "1.1.0"

/* The longest length a mode takes in one call: 2^31 - 16, a multiple of 16. */
#define CFGCRYPT_MAX_LENGTH 0x7FFFFFF0

/*
 * Declares a context (a variable or a struct member) on a 16-byte boundary:
 *     CFGCRYPT_CTX_ALIGN aes_enc_ctx ctx;
 *     struct session { int id; CFGCRYPT_CTX_ALIGN aes_enc_ctx enc; };
 * The context types themselves need only 4 bytes. That is enough except on
 * processors with VIA's AES engine (vendor "CentaurHauls"), where key
 * expansion sets hw_mode to 0xFF and the modes then refuse a context off a
 * 16-byte boundary (they return 1; aes_encrypt and aes_decrypt work on any).
 * A program that is to run everywhere aligns every context a mode uses: with
 * this macro, or on the heap with aligned_alloc or posix_memalign and
 * CFGCRYPT_CTX_ALIGNMENT. Copying a context to a misaligned place breaks it
 * the same way. With a compiler that offers no alignment syntax the macro is
 * empty; use the heap there.
 */
#define CFGCRYPT_CTX_ALIGNMENT 16
#if defined(__GNUC__) || defined(__clang__)
#define CFGCRYPT_CTX_ALIGN __attribute__((__aligned__(16)))
#elif defined(_MSC_VER)
#define CFGCRYPT_CTX_ALIGN __declspec(align(16))
#elif defined(__cplusplus) && __cplusplus >= 201103L
#define CFGCRYPT_CTX_ALIGN alignas(16)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define CFGCRYPT_CTX_ALIGN _Alignas(16)
#else
#define CFGCRYPT_CTX_ALIGN
#endif

/*
 * Marks pointer parameters non-null for GCC and clang: CFGCRYPT_NONNULL all of
 * a function's, CFGCRYPT_NONNULL_ARGS((4, 5)) its 4th and 5th.
 */
#if defined(__GNUC__) || defined(__clang__)
#define CFGCRYPT_NONNULL __attribute__((__nonnull__))
#define CFGCRYPT_NONNULL_ARGS(positions) __attribute__((__nonnull__ positions))
#else
#define CFGCRYPT_NONNULL
#define CFGCRYPT_NONNULL_ARGS(positions)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface below is all a shared build of the library exports. */
#pragma GCC visibility push(default)

/*
 * Key schedule and stream state. Encryption and decryption contexts share one
 * layout (244 bytes, 4-byte aligned) under two names so that interfaces keep
 * them apart.
 * round_keys: the schedule, each word holding four bytes with the first in the
 *   least significant position; words past the schedule are never written.
 * rounds_x16: 16 x rounds (160, 192, 224); any other value marks a context with
 *   no valid key, which every block function rejects.
 * hw_mode: 0xFF when the modes hand whole blocks to the processor's AES engine
 *   (the context must then start on a 16-byte boundary: CFGCRYPT_CTX_ALIGN),
 *   else 0.
 * stream_pos: byte position inside the current block for CFB, OFB and CTR.
 * reserved: 0 after key expansion; nothing reads it.
 * Contexts own nothing and may be copied; wipe each copy (aes_wipe) when done.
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
 * The version number of the library linked, as CFGCRYPT_VERSION_NUMBER gives
 * that of the header (10100 for 1.1.0). A program built with a newer header
 * than the shared library it runs with sees a smaller number here.
 */
int aes_version(void);

/*
 * Set n bytes at p to zero, in a way the compiler cannot remove: for contexts,
 * keys, ivs, counters and plaintext once the caller is done with them.
 * Returns 0. p may be null when n is 0.
 */
int aes_wipe(void *p, size_t n);

/*
 * Expand a key of 16, 24 or 32 bytes (128, 192 or 256 bits) into ctx for
 * encryption (words 0..43, 0..51 or 0..59), then clear the info bytes, set
 * rounds_x16 and decide hw_mode from the processor probe. Always return 0.
 * key, ctx: non-null.
 */
int aes_encrypt_key128(const uint8_t key[16], aes_enc_ctx *ctx) CFGCRYPT_NONNULL;
int aes_encrypt_key192(const uint8_t key[24], aes_enc_ctx *ctx) CFGCRYPT_NONNULL;
int aes_encrypt_key256(const uint8_t key[32], aes_enc_ctx *ctx) CFGCRYPT_NONNULL;

/*
 * key_len in bytes (16, 24, 32) or in bits (128, 192, 256), whichever the
 * caller prefers: the matching expansion above. Any other key_len returns 1
 * and leaves ctx untouched. key, ctx: non-null.
 */
int aes_encrypt_key(const uint8_t *key, int key_len, aes_enc_ctx *ctx) CFGCRYPT_NONNULL;

/*
 * Encrypt one block; in and out may be the same buffer. Reads only ctx, always
 * in software, so ctx may be on any 4-byte boundary. Returns 1 and leaves out
 * untouched when ctx holds no valid key. in, out, ctx: non-null.
 */
int aes_encrypt(const uint8_t in[16], uint8_t out[16], const aes_enc_ctx *ctx) CFGCRYPT_NONNULL;

/*
 * Expand a key of 16, 24 or 32 bytes into ctx for decryption: the schedule in
 * the order decryption uses it, inner round keys passed through InvMixColumns,
 * the cipher key last (for 128-bit keys, words 40..43 hold it unchanged). Info
 * bytes as for encryption. Always return 0. key, ctx: non-null.
 */
int aes_decrypt_key128(const uint8_t key[16], aes_dec_ctx *ctx) CFGCRYPT_NONNULL;
int aes_decrypt_key192(const uint8_t key[24], aes_dec_ctx *ctx) CFGCRYPT_NONNULL;
int aes_decrypt_key256(const uint8_t key[32], aes_dec_ctx *ctx) CFGCRYPT_NONNULL;

/*
 * As aes_encrypt_key, for decryption: key_len in bytes (16, 24, 32) or bits
 * (128, 192, 256); 1 and ctx untouched for any other. key, ctx: non-null.
 */
int aes_decrypt_key(const uint8_t *key, int key_len, aes_dec_ctx *ctx) CFGCRYPT_NONNULL;

/*
 * Decrypt one block; in and out may be the same buffer. Reads only ctx.
 * Returns 1 and leaves out untouched when ctx holds no valid key.
 * in, out, ctx: non-null.
 */
int aes_decrypt(const uint8_t in[16], uint8_t out[16], const aes_dec_ctx *ctx) CFGCRYPT_NONNULL;

/*
 * Modes of operation. length is a byte count; a negative length returns 1.
 * in and out may be null only when length is 0; the other pointers are
 * non-null (CFGCRYPT_NONNULL_ARGS). length is an int32_t: a
 * size_t above CFGCRYPT_MAX_LENGTH is cut by the conversion, without an error
 * (see Lengths above); give such a buffer in pieces. out may equal in; other
 * overlaps are not supported. On a context whose hw_mode is 0xFF, whole blocks
 * go to the processor's AES engine, which needs the context on a 16-byte
 * boundary (else 1, see CFGCRYPT_CTX_ALIGN); the bytes written and the
 * chaining state left behind are those of the software path.
 */

/*
 * ECB: length a multiple of 16, else 1 with nothing read or written. A buffer
 * may be given in pieces of whole blocks. The other failures (no valid key; a
 * misaligned context on the engine) are also found before any data is read.
 * length: at most CFGCRYPT_MAX_LENGTH, or pieces. ctx: non-null; in, out:
 * non-null unless length is 0.
 */
int aes_ecb_encrypt(const uint8_t *in, uint8_t *out, int32_t length, const aes_enc_ctx *ctx)
    CFGCRYPT_NONNULL_ARGS((4));
int aes_ecb_decrypt(const uint8_t *in, uint8_t *out, int32_t length, const aes_dec_ctx *ctx)
    CFGCRYPT_NONNULL_ARGS((4));

/*
 * CBC: length a multiple of 16, else 1 with nothing read or written. iv holds
 * the chaining value and is left holding the last ciphertext block, so the
 * next call with the same iv continues the message: pieces of whole blocks
 * give the bytes of one call. Every failure (bad length, no valid key, a
 * misaligned context on the engine) returns 1 before out or iv is written.
 * length: at most CFGCRYPT_MAX_LENGTH, or pieces. iv, ctx: non-null; in, out:
 * non-null unless length is 0.
 */
int aes_cbc_encrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                    const aes_enc_ctx *ctx) CFGCRYPT_NONNULL_ARGS((4, 5));
int aes_cbc_decrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                    const aes_dec_ctx *ctx) CFGCRYPT_NONNULL_ARGS((4, 5));

/*
 * CFB with 128-bit feedback and OFB, any length; a message may be split over
 * calls at any byte. iv and ctx->stream_pos carry the state between calls:
 * keep both (or copy both to resume later); a new message needs a new iv and
 * aes_mode_reset. Both directions of CFB and OFB use an encryption context.
 * Failure (no valid key; on the engine, a misaligned context once a call
 * reaches a whole block) returns 1 and leaves stream_pos as it was before the
 * call, but not the rest: the bytes of the unfinished block and the blocks
 * before the failing one are already written to out, and CFB has fed the
 * unfinished block's bytes into iv. The state is then unusable: start the
 * message again from a copy of iv and stream_pos taken before the call.
 * length: at most CFGCRYPT_MAX_LENGTH, or pieces. iv, ctx: non-null; in, out:
 * non-null unless length is 0.
 */
int aes_cfb_encrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                    aes_enc_ctx *ctx) CFGCRYPT_NONNULL_ARGS((4, 5));
int aes_cfb_decrypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16],
                    aes_enc_ctx *ctx) CFGCRYPT_NONNULL_ARGS((4, 5));
int aes_ofb_crypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t iv[16], aes_enc_ctx *ctx)
    CFGCRYPT_NONNULL_ARGS((4, 5));

/*
 * Advances the caller's 16-byte counter block in place; the library never
 * interprets the counter otherwise.
 */
typedef void (*aes_counter_step)(uint8_t counter[16]);

/*
 * CTR, any length, both directions; a message may be split over calls at any
 * byte and gives the bytes of one call. counter holds the counter value of
 * the current block; counter_step is called once for each block whose 16
 * keystream bytes are used up, never for a block a call leaves unfinished.
 * The step is taken:
 * - for a block the call starts and uses up, as soon as its value has been
 *   copied out, so such a call ending on a block boundary leaves counter
 *   stepped and stream_pos 0;
 * - for a block an earlier call started, once the call needs a byte beyond
 *   it. A call that ends exactly where that block ends leaves counter not yet
 *   stepped and stream_pos 16; the next call with data steps it first.
 * So after a piece, counter and stream_pos say where the message stands:
 * stream_pos 0, counter is the next block's value; 1..15, counter is the
 * unfinished block's value, stream_pos bytes of its keystream used; 16, the
 * block is used up and counter not yet stepped.
 * Resume: go on with the same counter buffer and ctx, or save the 16 counter
 * bytes and stream_pos and put both back (one context serves one stream).
 * A new message needs a new counter value, never used before under this key,
 * written into counter together with aes_mode_reset. Without the reset the
 * old stream_pos applies to the new counter: its first stream_pos keystream
 * bytes are skipped (with 16, its whole first block). Never go on with the old
 * buffer after a reset: it may still hold a value whose keystream was used.
 * Failure (no valid key; a misaligned context on the engine, at the start of
 * every call) returns 1 with nothing written and stream_pos as before the
 * call, but counter may already be stepped: start the message again from a
 * copy of counter and stream_pos taken before the call.
 * length: at most CFGCRYPT_MAX_LENGTH, or pieces. counter, counter_step, ctx:
 * non-null; in, out: non-null unless length is 0.
 */
int aes_ctr_crypt(const uint8_t *in, uint8_t *out, int32_t length, uint8_t counter[16],
                  aes_counter_step counter_step, aes_enc_ctx *ctx) CFGCRYPT_NONNULL_ARGS((4, 5, 6));

/*
 * Start a new CFB, OFB or CTR stream on ctx: stream_pos = 0, nothing else
 * changes (hw_mode included). The caller supplies the new IV or counter.
 * Returns 0. ctx: non-null.
 */
int aes_mode_reset(aes_enc_ctx *ctx) CFGCRYPT_NONNULL;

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
