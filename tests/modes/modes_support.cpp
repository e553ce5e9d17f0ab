#include "modes_support.h"

#include "aes_probe.h"
#include "via_ace_model.h"

namespace {

uint32_t text_word(const char *text) {
    return uint32_t{static_cast<uint8_t>(text[0])} | uint32_t{static_cast<uint8_t>(text[1])} << 8 |
           uint32_t{static_cast<uint8_t>(text[2])} << 16 |
           uint32_t{static_cast<uint8_t>(text[3])} << 24;
}

}  // namespace

void engine_cpuid(uint32_t leaf, aes_cpuid_regs *regs) {
    *regs = {};
    if (leaf == 0) {
        regs->eax = 1;
        regs->ebx = text_word("Cent");
        regs->edx = text_word("aurH");
        regs->ecx = text_word("auls");
    } else if (leaf == 0xC0000000) {
        regs->eax = 0xC0000001;
    } else if (leaf == 0xC0000001) {
        regs->edx = 0xC0;
    }
}

void use_engine_processor() {
    aes_probe_set_cpuid_source(engine_cpuid);
    via_model_reset();
}

void use_real_processor() {
    aes_probe_set_cpuid_source(nullptr);
}

void expand(Keys &keys, const Bytes &key) {
    const int bits = static_cast<int>(8 * key.size());
    ASSERT_EQ(aes_encrypt_key(key.data(), bits, &keys.enc), 0);
    ASSERT_EQ(aes_decrypt_key(key.data(), bits, &keys.dec), 0);
}

const char *mode_name(Mode mode) {
    switch (mode) {
        case Mode::ecb_encrypt:
            return "ECB encrypt";
        case Mode::ecb_decrypt:
            return "ECB decrypt";
        case Mode::cbc_encrypt:
            return "CBC encrypt";
        case Mode::cbc_decrypt:
            return "CBC decrypt";
        case Mode::cfb_encrypt:
            return "CFB encrypt";
        case Mode::cfb_decrypt:
            return "CFB decrypt";
        case Mode::ofb:
            return "OFB";
        case Mode::ctr:
            return "CTR";
    }
    return "?";
}

bool is_stream(Mode mode) {
    return mode == Mode::cfb_encrypt || mode == Mode::cfb_decrypt || mode == Mode::ofb ||
           mode == Mode::ctr;
}

bool has_iv(Mode mode) {
    return mode != Mode::ecb_encrypt && mode != Mode::ecb_decrypt;
}

int ctr_step_calls = 0;

void ctr_increment(uint8_t counter[16]) {
    ++ctr_step_calls;
    for (int i = 15; i >= 0; --i)
        if (++counter[i] != 0) break;
}

int run_mode(Mode mode, Keys &keys, const uint8_t *in, uint8_t *out, int32_t length, uint8_t *iv) {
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
            return aes_ctr_crypt(in, out, length, iv, ctr_increment, &keys.enc);
    }
    return -1;
}

void PathTest::SetUp() {
    if (engine()) use_engine_processor();
}

void PathTest::TearDown() {
    if (engine()) {
        // The engine is never handed an address it cannot work with.
        EXPECT_EQ(via_model_record().faults, 0u);
        use_real_processor();
    }
}

void PathTest::expect_path(const Keys &keys) const {
    const uint8_t expected = engine() ? 0xFF : 0;
    EXPECT_EQ(keys.enc.hw_mode, expected);
    EXPECT_EQ(keys.dec.hw_mode, expected);
}

std::string path_name(const ::testing::TestParamInfo<bool> &info) {
    return info.param ? "Engine" : "Software";
}
