/*
 * A caller that passes a null key when NULL_KEY is defined, which GCC and
 * clang must warn about (-Wnonnull), and a valid one otherwise, which must
 * compile without a warning, as must empty buffers given as null pointers with
 * a length of 0. Only compiled, never run.
 */
#include <cfgcrypt/aes.h>
#include <stddef.h>

int nonnull_warning_expand(aes_enc_ctx *ctx);

int nonnull_warning_expand(aes_enc_ctx *ctx) {
#ifdef NULL_KEY
    return aes_encrypt_key128(NULL, ctx);
#else
    static const uint8_t key[16] = {0};
    return aes_encrypt_key128(key, ctx) | aes_ecb_encrypt(NULL, NULL, 0, ctx) | aes_wipe(NULL, 0);
#endif
}
