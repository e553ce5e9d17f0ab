// The library's eight mode functions as one table, with the contexts they take
// and a uniform way to call each one: shared by the tests of the modes and
// usable by benchmarks.
#ifndef CFGCRYPT_MODES_TABLE_H
#define CFGCRYPT_MODES_TABLE_H

#include <cstdint>

#include "aes.h"

enum class Mode {
    ecb_encrypt,
    ecb_decrypt,
    cbc_encrypt,
    cbc_decrypt,
    cfb_encrypt,
    cfb_decrypt,
    ofb,
    ctr
};

struct ModeInfo {
    Mode mode;
    const char *name;          // a test-name-safe name, e.g. "CbcDecrypt"
    const char *label;         // for tables people read, e.g. "CBC decrypt"
    bool stream;               // CFB, OFB, CTR: any length, state in stream_pos
    bool has_iv;               // everything but ECB; for CTR the iv is the counter
    bool decryption_context;   // ECB and CBC decryption take an aes_dec_ctx
    bool encrypts;             // the direction (OFB and CTR count as encryption)
    const char *openssl_mode;  // OpenSSL's cipher name is "aes-<bits>-" and this
};

extern const ModeInfo MODES[8];

const ModeInfo &mode_info(Mode mode);

inline const char *mode_name(Mode mode) {
    return mode_info(mode).name;
}
inline bool is_stream(Mode mode) {
    return mode_info(mode).stream;
}
inline bool has_iv(Mode mode) {
    return mode_info(mode).has_iv;
}

// An encryption and a decryption context of one key, each on a 16-byte
// boundary as the engine path needs.
struct Keys {
    alignas(16) aes_enc_ctx enc;
    alignas(16) aes_dec_ctx dec;
};

// Expands key (16, 24 or 32 bytes) into both contexts; returns the sum of the
// two results (0 on success).
int expand_keys(Keys &keys, const uint8_t *key, int key_bytes);

// The context a mode reads and writes stream_pos in.
inline uint8_t &stream_pos(Mode mode, Keys &keys) {
    return mode_info(mode).decryption_context ? keys.dec.stream_pos : keys.enc.stream_pos;
}

// The counter step of NIST SP 800-38A: the block as a 128-bit big-endian
// number, plus one.
void ctr_step(uint8_t counter[16]);

// ctr_step, counting its calls in ctr_step_calls.
extern int ctr_step_calls;
void ctr_increment(uint8_t counter[16]);

// Runs one call of `mode` and returns its result; CTR steps its counter with
// `step` (benchmarks pass ctr_step, so that no counting is measured).
int run_mode(Mode mode, Keys &keys, const uint8_t *in, uint8_t *out, int32_t length, uint8_t *iv,
             aes_counter_step step = ctr_increment);

#endif
