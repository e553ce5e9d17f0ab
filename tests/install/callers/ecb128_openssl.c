/*
 * A caller of the library: AES-128 ECB over 64 KiB of pseudo-random data,
 * encrypted and decrypted in one call each, compared with OpenSSL's libcrypto.
 * Exits with 0 only when every byte agrees.
 */
#include <cfgcrypt/aes.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "test_message.h"

/* 64 KiB is a whole number of 16-byte blocks, so ECB without padding takes the whole message in a
   single call on each side. */
enum { MESSAGE = 64 * 1024 };

/* Encrypts length bytes with OpenSSL's AES-128 ECB and returns 1 only when context creation, key
   setup, turning padding off and the update all succeed and the update wrote exactly length bytes. */
static int openssl_ecb(const uint8_t key[16], const uint8_t *in, uint8_t *out, int length) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int written = 0;
    /* The && chain runs each step only when the one before succeeded, so a null context never
       reaches the EVP calls. */
    int ok = c != NULL && EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), NULL, key, NULL) == 1 &&
             EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
             EVP_EncryptUpdate(c, out, &written, in, length) == 1 && written == length;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

int main(void) {
    uint8_t key[16];
    uint8_t *plain = malloc(MESSAGE), *ours = malloc(MESSAGE), *theirs = malloc(MESSAGE);
    CFGCRYPT_CTX_ALIGN aes_enc_ctx enc;
    CFGCRYPT_CTX_ALIGN aes_dec_ctx dec;
    int failed = 0;

    if (plain == NULL || ours == NULL || theirs == NULL) return 1;
    /* A library older than the header this caller was compiled against is refused before any work. */
    if (aes_version() < CFGCRYPT_VERSION_NUMBER) {
        fprintf(stderr, "library version %d is older than the header's %d\n", aes_version(),
                CFGCRYPT_VERSION_NUMBER);
        return 1;
    }
    /* Seeds 1 and 2 give the key and the message different streams that repeat on every run. */
    fill_random(key, sizeof key, 1);
    fill_random(plain, MESSAGE, 2);
    if (aes_encrypt_key128(key, &enc) != 0 || aes_decrypt_key(key, 16, &dec) != 0) return 1;
    if (aes_ecb_encrypt(plain, ours, MESSAGE, &enc) != 0 ||
        !openssl_ecb(key, plain, theirs, MESSAGE) || memcmp(ours, theirs, MESSAGE) != 0) {
        fputs("AES-128 ECB: ciphertext differs from OpenSSL's\n", stderr);
        failed = 1;
    }
    /* The decryption runs in place, so ours holds the plaintext again when it succeeds. */
    if (aes_ecb_decrypt(ours, ours, MESSAGE, &dec) != 0 || memcmp(ours, plain, MESSAGE) != 0) {
        fputs("AES-128 ECB: decryption does not give the plaintext back\n", stderr);
        failed = 1;
    }
    /* The contexts and the key are wiped before the buffers are freed, on both the passing and the
       failing path. */
    aes_wipe(&enc, sizeof enc);
    aes_wipe(&dec, sizeof dec);
    aes_wipe(key, sizeof key);
    free(plain);
    free(ours);
    free(theirs);
    if (!failed)
        printf("AES-128 ECB: %d bytes as OpenSSL gives them, library %d\n", MESSAGE, aes_version());
    /* The exit status is 0 only when both the ciphertext comparison and the round trip passed. */
    return failed;
}
