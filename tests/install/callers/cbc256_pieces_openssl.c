/*
 * A caller of the library: AES-256 CBC over a message of more than 1 MiB,
 * encrypted in pieces of whole blocks of changing sizes and compared with
 * OpenSSL's libcrypto encrypting it in one call, then decrypted in place in
 * other pieces. Exits with 0 only when every byte and the final iv agree.
 */
#include <cfgcrypt/aes.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "test_message.h"

enum { MESSAGE = 1024 * 1024 + 48 };

static int openssl_cbc(const uint8_t key[32], const uint8_t iv[16], const uint8_t *in, uint8_t *out,
                       int length) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int written = 0;
    int ok = c != NULL && EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), NULL, key, iv) == 1 &&
             EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
             EVP_EncryptUpdate(c, out, &written, in, length) == 1 && written == length;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

/* Size of piece i in whole blocks, never past the end of the message. */
static int32_t piece(int i, int32_t left, const int32_t *blocks, int count) {
    int32_t size = 16 * blocks[i % count];
    return size < left ? size : left;
}

int main(void) {
    static const int32_t encrypt_blocks[] = {1, 256, 3, 4096, 17, 2, 1000};
    static const int32_t decrypt_blocks[] = {5000, 1, 64, 7};
    uint8_t key[32], iv_start[16], iv[16];
    uint8_t *plain = malloc(MESSAGE), *ours = malloc(MESSAGE), *theirs = malloc(MESSAGE);
    CFGCRYPT_CTX_ALIGN aes_enc_ctx enc;
    CFGCRYPT_CTX_ALIGN aes_dec_ctx dec;
    int32_t done;
    int i, failed = 0;

    if (plain == NULL || ours == NULL || theirs == NULL) return 1;
    fill_random(key, sizeof key, 3);
    fill_random(iv_start, sizeof iv_start, 4);
    fill_random(plain, MESSAGE, 5);
    if (aes_encrypt_key256(key, &enc) != 0 || aes_decrypt_key(key, 256, &dec) != 0) return 1;

    memcpy(iv, iv_start, 16);
    for (done = 0, i = 0; done < MESSAGE; ++i) {
        int32_t n = piece(i, MESSAGE - done, encrypt_blocks, 7);
        if (aes_cbc_encrypt(plain + done, ours + done, n, iv, &enc) != 0) return 1;
        done += n;
    }
    if (!openssl_cbc(key, iv_start, plain, theirs, MESSAGE) || memcmp(ours, theirs, MESSAGE) != 0 ||
        memcmp(iv, ours + MESSAGE - 16, 16) != 0) {
        fputs("AES-256 CBC: ciphertext or final iv differs from OpenSSL's\n", stderr);
        failed = 1;
    }

    memcpy(iv, iv_start, 16);
    for (done = 0, i = 0; done < MESSAGE; ++i) {
        int32_t n = piece(i, MESSAGE - done, decrypt_blocks, 4);
        if (aes_cbc_decrypt(ours + done, ours + done, n, iv, &dec) != 0) return 1;
        done += n;
    }
    if (memcmp(ours, plain, MESSAGE) != 0) {
        fputs("AES-256 CBC: decryption in pieces does not give the plaintext back\n", stderr);
        failed = 1;
    }
    aes_wipe(&enc, sizeof enc);
    aes_wipe(&dec, sizeof dec);
    aes_wipe(key, sizeof key);
    free(plain);
    free(ours);
    free(theirs);
    if (!failed) printf("AES-256 CBC: %d bytes in pieces as OpenSSL gives them\n", MESSAGE);
    return failed;
}
