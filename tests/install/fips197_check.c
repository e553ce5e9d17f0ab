/*
 * A caller of the installed library: encrypts and decrypts the AES-128 example
 * of FIPS-197 (Appendix C.1) through <cfgcrypt/aes.h> and exits with 0 only
 * when both give the published answers.
 */
#include <cfgcrypt/aes.h>
#include <stdio.h>
#include <string.h>

#include "fips197_example.h"

int main(void) {
    aes_enc_ctx enc;
    aes_dec_ctx dec;
    uint8_t out[16], back[16];
    if (aes_encrypt_key128(fips197_key, &enc) != 0 || aes_encrypt(fips197_plain, out, &enc) != 0 ||
        memcmp(out, fips197_cipher, 16) != 0) {
        fputs("FIPS-197 C.1: wrong ciphertext\n", stderr);
        return 1;
    }
    if (aes_decrypt_key128(fips197_key, &dec) != 0 ||
        aes_decrypt(fips197_cipher, back, &dec) != 0 || memcmp(back, fips197_plain, 16) != 0) {
        fputs("FIPS-197 C.1: wrong plaintext\n", stderr);
        return 1;
    }
    puts("FIPS-197 C.1: AES-128 encryption and decryption as published");
    return 0;
}
