/*
 * A caller of the library: AES-256 CTR with a counter step of its own (the
 * block as a 128-bit big-endian number), a message in pieces of odd sizes,
 * resumed halfway from a saved copy of counter and context, then a second
 * message under a new counter after aes_mode_reset; both compared with
 * OpenSSL's libcrypto. Exits with 0 only when every byte agrees.
 */
#include <cfgcrypt/aes.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "test_message.h"

enum { MESSAGE = 100003 };

static void step_big_endian(uint8_t counter[16]) {
    int i = 15;
    while (i >= 0 && ++counter[i] == 0) --i;
}

static int openssl_ctr(const uint8_t key[32], const uint8_t counter[16], const uint8_t *in,
                       uint8_t *out, int length) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int written = 0;
    int ok = c != NULL && EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), NULL, key, counter) == 1 &&
             EVP_EncryptUpdate(c, out, &written, in, length) == 1 && written == length;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

/* Encrypts plain[from, to) in pieces of the sizes given, in turn. */
static int ctr_pieces(const uint8_t *plain, uint8_t *out, int32_t from, int32_t to,
                      uint8_t counter[16], aes_enc_ctx *ctx) {
    static const int32_t sizes[] = {1, 5, 15, 16, 17, 100, 4099, 31};
    int i;
    for (i = 0; from < to; ++i) {
        int32_t n = sizes[i % 8] < to - from ? sizes[i % 8] : to - from;
        if (aes_ctr_crypt(plain + from, out + from, n, counter, step_big_endian, ctx) != 0)
            return 0;
        from += n;
    }
    return 1;
}

int main(void) {
    uint8_t key[32], counter_start[16], counter[16], saved_counter[16];
    uint8_t *plain = malloc(MESSAGE), *ours = malloc(MESSAGE), *theirs = malloc(MESSAGE);
    CFGCRYPT_CTX_ALIGN aes_enc_ctx ctx;
    CFGCRYPT_CTX_ALIGN aes_enc_ctx saved_ctx;
    int failed = 0;

    if (plain == NULL || ours == NULL || theirs == NULL) return 1;
    fill_random(key, sizeof key, 6);
    fill_random(counter_start, sizeof counter_start, 7);
    counter_start[15] = 0xF0; /* so that the step carries soon */
    fill_random(plain, MESSAGE, 8);
    if (aes_encrypt_key(key, 256, &ctx) != 0) return 1;

    /* First half in pieces; the state saved; the rest from the saved copy. */
    memcpy(counter, counter_start, 16);
    if (!ctr_pieces(plain, ours, 0, MESSAGE / 2, counter, &ctx)) return 1;
    memcpy(saved_counter, counter, 16);
    saved_ctx = ctx;
    aes_wipe(&ctx, sizeof ctx);
    aes_wipe(counter, sizeof counter);
    if (!ctr_pieces(plain, ours, MESSAGE / 2, MESSAGE, saved_counter, &saved_ctx)) return 1;
    if (!openssl_ctr(key, counter_start, plain, theirs, MESSAGE) ||
        memcmp(ours, theirs, MESSAGE) != 0) {
        fputs("AES-256 CTR: the message in pieces differs from OpenSSL's\n", stderr);
        failed = 1;
    }

    /* A second message under a fresh counter, on the same context. */
    fill_random(counter_start, sizeof counter_start, 9);
    memcpy(counter, counter_start, 16);
    aes_mode_reset(&saved_ctx);
    if (!ctr_pieces(plain, ours, 0, 999, counter, &saved_ctx)) return 1;
    if (!openssl_ctr(key, counter_start, plain, theirs, 999) || memcmp(ours, theirs, 999) != 0) {
        fputs("AES-256 CTR: a new message after aes_mode_reset differs from OpenSSL's\n", stderr);
        failed = 1;
    }
    aes_wipe(&saved_ctx, sizeof saved_ctx);
    aes_wipe(key, sizeof key);
    free(plain);
    free(ours);
    free(theirs);
    if (!failed)
        printf("AES-256 CTR: %d bytes in pieces, resumed, as OpenSSL gives them\n", MESSAGE);
    return failed;
}
