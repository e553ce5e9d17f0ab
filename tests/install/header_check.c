/*
 * The public header as callers compile it, in every C and C++ standard the
 * build tries (each a target of its own, pedantic): its declarations and
 * macros, a context aligned with CFGCRYPT_CTX_ALIGN inside a struct and on the
 * stack, checked at compile time. Only compiled, never run.
 */
#include <cfgcrypt/aes.h>
#include <stddef.h>

struct header_check_session {
    char tag;
    CFGCRYPT_CTX_ALIGN aes_enc_ctx enc;
    CFGCRYPT_CTX_ALIGN aes_dec_ctx dec;
};

/* A negative array size fails the compilation when a condition is false. */
typedef char header_check_member_aligned
    [offsetof(struct header_check_session, enc) % CFGCRYPT_CTX_ALIGNMENT == 0 &&
             offsetof(struct header_check_session, dec) % CFGCRYPT_CTX_ALIGNMENT == 0 &&
             sizeof(struct header_check_session) % CFGCRYPT_CTX_ALIGNMENT == 0
         ? 1
         : -1];
typedef char header_check_layout[sizeof(aes_enc_ctx) == 244 && sizeof(aes_dec_ctx) == 244 ? 1 : -1];
typedef char header_check_version[CFGCRYPT_VERSION_NUMBER == CFGCRYPT_VERSION_MAJOR * 10000 +
                                                                 CFGCRYPT_VERSION_MINOR * 100 +
                                                                 CFGCRYPT_VERSION_PATCH
                                      ? 1
                                      : -1];

static void header_check_step(uint8_t counter[16]) {
    ++counter[15];
}

int header_check_round_trip(const uint8_t key[16], uint8_t *data, int32_t length);

int header_check_round_trip(const uint8_t key[16], uint8_t *data, int32_t length) {
    CFGCRYPT_CTX_ALIGN aes_enc_ctx enc;
    uint8_t counter[16] = {0};
    int failed = aes_init() | aes_encrypt_key(key, 128, &enc) | aes_mode_reset(&enc) |
                 aes_ctr_crypt(data, data, length, counter, header_check_step, &enc);
    aes_wipe(&enc, sizeof enc);
    return failed || aes_version() < CFGCRYPT_VERSION_NUMBER;
}
