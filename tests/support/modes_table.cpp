/*
 * Gives the library's eight mode functions one table, indexed by Mode, and one calling convention:
 * run_mode picks the function and the context a row describes, mode_info is the lookup the
 * header's inline helpers go through, and ctr_increment wraps the big-endian counter step with a
 * call count that tests can read.
 */
#include "modes_table.h"

// Rows must stay in the enum's order, because mode_info indexes by the enumerator's value; the
// flags follow the struct: stream, has_iv, decryption_context, encrypts.
const ModeInfo MODES[8] = {
    {Mode::ecb_encrypt, "EcbEncrypt", "ECB encrypt", false, false, false, true, "ecb"},
    {Mode::ecb_decrypt, "EcbDecrypt", "ECB decrypt", false, false, true, false, "ecb"},
    {Mode::cbc_encrypt, "CbcEncrypt", "CBC encrypt", false, true, false, true, "cbc"},
    {Mode::cbc_decrypt, "CbcDecrypt", "CBC decrypt", false, true, true, false, "cbc"},
    {Mode::cfb_encrypt, "CfbEncrypt", "CFB encrypt", true, true, false, true, "cfb"},
    {Mode::cfb_decrypt, "CfbDecrypt", "CFB decrypt", true, true, false, false, "cfb"},
    {Mode::ofb, "Ofb", "OFB", true, true, false, true, "ofb"},
    {Mode::ctr, "Ctr", "CTR", true, true, false, true, "ctr"},
};

const ModeInfo &mode_info(Mode mode) {
    return MODES[static_cast<int>(mode)];
}

int expand_keys(Keys &keys, const uint8_t *key, int key_bytes) {
    return aes_encrypt_key(key, key_bytes, &keys.enc) + aes_decrypt_key(key, key_bytes, &keys.dec);
}

// Adds one to the block read as a big-endian number: a block ending 00 ff becomes one ending 01
// 00, and sixteen 0xff bytes wrap to all zeros.
void ctr_step(uint8_t counter[16]) {
    for (int i = 15; i >= 0; --i)
        if (++counter[i] != 0) break;
}

int ctr_step_calls = 0;

void ctr_increment(uint8_t counter[16]) {
    ++ctr_step_calls;
    ctr_step(counter);
}

int run_mode(Mode mode, Keys &keys, const uint8_t *in, uint8_t *out, int32_t length, uint8_t *iv,
             aes_counter_step step) {
    switch (mode) {
        case Mode::ecb_encrypt:
            return aes_ecb_encrypt(in, out, length, &keys.enc);
        case Mode::ecb_decrypt:
            return aes_ecb_decrypt(in, out, length, &keys.dec);
        case Mode::cbc_encrypt:
            return aes_cbc_encrypt(in, out, length, iv, &keys.enc);
        case Mode::cbc_decrypt:
            return aes_cbc_decrypt(in, out, length, iv, &keys.dec);
        case Mode::cfb_encrypt:
            return aes_cfb_encrypt(in, out, length, iv, &keys.enc);
        case Mode::cfb_decrypt:
            return aes_cfb_decrypt(in, out, length, iv, &keys.enc);
        case Mode::ofb:
            return aes_ofb_crypt(in, out, length, iv, &keys.enc);
        case Mode::ctr:
            return aes_ctr_crypt(in, out, length, iv, step, &keys.enc);
    }
    return -1;
}
