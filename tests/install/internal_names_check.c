/*
 * A caller whose own names are those the library uses inside: the engine's
 * control-word tables and the probe's functions. Linked with the static
 * library, it must link (the library keeps those names local) and still get
 * the FIPS-197 AES-128 answer.
 */
#include <cfgcrypt/aes.h>
#include <stdio.h>
#include <string.h>

#include "fips197_example.h"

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
    CFGCRYPT_CTX_ALIGN aes_enc_ctx enc;
    uint8_t out[16];
    if (aes_encrypt_key128(fips197_key, &enc) != 0 ||
        aes_ecb_encrypt(fips197_plain, out, 16, &enc) != 0 ||
        memcmp(out, fips197_cipher, 16) != 0 ||
        enc_load_table + dec_hybrid_table + aes_probe_flags() + aes_probe_real_engine() != 24) {
        fputs("a caller's own names change the library's answer\n", stderr);
        return 1;
    }
    puts("the caller's names beside the library's: FIPS-197 C.1 as published");
    return 0;
}
