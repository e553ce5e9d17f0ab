// What the tests of the modes share: the stand-in processor that reports the
// VIA engine, a fixture run once on the software path and once on the engine
// path, contexts, aligned buffers and a uniform way to call every mode.
#ifndef CFGCRYPT_MODES_SUPPORT_H
#define CFGCRYPT_MODES_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "aes.h"
#include "nist_vectors.h"

// Identification leaves of a Centaur processor whose AES engine is present
// and enabled.
void engine_cpuid(uint32_t leaf, struct aes_cpuid_regs *regs);

// Makes key expansion mark contexts for the engine (installs the stand-in).
void use_engine_processor();
// Back to this machine's own processor.
void use_real_processor();

// An encryption and a decryption context of one key, each on a 16-byte
// boundary as the engine path needs.
struct Keys {
    alignas(16) aes_enc_ctx enc;
    alignas(16) aes_dec_ctx dec;
};
void expand(Keys &keys, const Bytes &key);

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
const char *mode_name(Mode mode);
bool is_stream(Mode mode);  // CFB, OFB and CTR: any length, state in stream_pos
bool has_iv(Mode mode);     // everything but ECB; for CTR the iv is the counter

// The counter step of NIST SP 800-38A: the block as a 128-bit big-endian
// number, plus one. Counts its calls in ctr_step_calls.
extern int ctr_step_calls;
void ctr_increment(uint8_t counter[16]);

// Runs one call of `mode` (CTR with ctr_increment).
int run_mode(Mode mode, Keys &keys, const uint8_t *in, uint8_t *out, int32_t length, uint8_t *iv);

// The context a mode reads and writes stream_pos in.
inline uint8_t &stream_pos(Mode mode, Keys &keys) {
    return mode == Mode::ecb_decrypt || mode == Mode::cbc_decrypt ? keys.dec.stream_pos
                                                                  : keys.enc.stream_pos;
}

// A byte area whose start lies `offset` bytes past a 16-byte boundary.
class Buffer {
   public:
    Buffer(size_t size, size_t offset) : storage_(size + 32), offset_(offset) {}
    uint8_t *data() {
        uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
        return storage_.data() + ((16 - base % 16) % 16) + offset_;
    }

   private:
    std::vector<uint8_t> storage_;
    size_t offset_;
};

// Fixture parameter: false runs the software path, true the engine path.
class PathTest : public ::testing::TestWithParam<bool> {
   protected:
    void SetUp() override;
    void TearDown() override;
    bool engine() const { return GetParam(); }
    // Checks that expansion marked the contexts as this path expects.
    void expect_path(const Keys &keys) const;
};

std::string path_name(const ::testing::TestParamInfo<bool> &info);

#endif
