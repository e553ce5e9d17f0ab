/* Uses the library from C: the header must stay plain C. Exit 0 on success. */
#include <stdio.h>
#include <string.h>

#include "aes.h"

int main(void) {
    static const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    /* The ciphertext this key and plaintext must give, so encryption is checked against a known
       answer and not only by a round trip. */
    static const uint8_t cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                       0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    aes_enc_ctx enc;
    aes_dec_ctx dec;
    uint8_t block[16];

    /* The encryption key length is passed as 128 and the decryption one as 16, and the test
       requires both calls to return 0. */
    if (aes_init() != 0 || aes_encrypt_key(key, 128, &enc) != 0 ||
        aes_encrypt(plain, block, &enc) != 0 || memcmp(block, cipher, 16) != 0) {
        fputs("encryption from C failed\n", stderr);
        return 1;
    }
    /* Decrypts in place, with block as both input and output. */
    if (aes_decrypt_key(key, 16, &dec) != 0 || aes_decrypt(block, block, &dec) != 0 ||
        memcmp(block, plain, 16) != 0) {
        fputs("decryption from C failed\n", stderr);
        return 1;
    }
    puts("C interface: ok");
    return 0;
}
