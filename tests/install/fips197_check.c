/*
 * A caller of the installed library: encrypts and decrypts the AES-128 example
 * of FIPS-197 (Appendix C.1) through <cfgcrypt/aes.h> and exits with 0 only
 * when both give the published answers.
 */
#include <cfgcrypt/aes.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    static const uint8_t key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    static const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    static const uint8_t cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                       0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    aes_enc_ctx enc;
    aes_dec_ctx dec;
    uint8_t out[16], back[16];
    if (aes_encrypt_key128(key, &enc) != 0 || aes_encrypt(plain, out, &enc) != 0 ||
        memcmp(out, cipher, 16) != 0) {
        fputs("FIPS-197 C.1: wrong ciphertext\n", stderr);
        return 1;
    }
    if (aes_decrypt_key128(key, &dec) != 0 || aes_decrypt(cipher, back, &dec) != 0 ||
        memcmp(back, plain, 16) != 0) {
        fputs("FIPS-197 C.1: wrong plaintext\n", stderr);
        return 1;
    }
    puts("FIPS-197 C.1: AES-128 encryption and decryption as published");
    return 0;
}
