/*
 * A caller whose own names are those the library uses inside: the engine's
 * control-word tables and the probe's functions. Linked with the static
 * library, it must link (the library keeps those names local) and still get
 * the FIPS-197 AES-128 answer.
 */
#include <cfgcrypt/aes.h>
#include <stdio.h>
#include <string.h>

const int enc_gen_table = 1, enc_load_table = 2, enc_hybrid_table = 3;
const int dec_gen_table = 4, dec_load_table = 5, dec_hybrid_table = 6;
int aes_probe_flags(void);
int aes_probe_has_cpuid(void);
int aes_probe_real_engine(void);
int aes_probe_flags(void) {
    return 7;
}
int aes_probe_has_cpuid(void) {
    return 8;
}
int aes_probe_real_engine(void) {
    return 9;
}

int main(void) {
    static const uint8_t key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    static const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    static const uint8_t cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                       0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    CFGCRYPT_CTX_ALIGN aes_enc_ctx enc;
    uint8_t out[16];
    if (aes_encrypt_key128(key, &enc) != 0 || aes_ecb_encrypt(plain, out, 16, &enc) != 0 ||
        memcmp(out, cipher, 16) != 0 ||
        enc_load_table + dec_hybrid_table + aes_probe_flags() + aes_probe_real_engine() != 24) {
        fputs("a caller's own names change the library's answer\n", stderr);
        return 1;
    }
    puts("the caller's names beside the library's: FIPS-197 C.1 as published");
    return 0;
}
