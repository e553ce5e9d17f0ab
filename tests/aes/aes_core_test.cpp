// Block encryption and decryption against FIPS-197 and NIST's known-answer
// files, and the rules of the context record.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "aes.h"
#include "aes_probe.h"
#include "nist_vectors.h"

namespace {

// The key length is passed in bytes; the tests below also use the bit form, which the library
// accepts as well.
int expand_encrypt(const Bytes &key, aes_enc_ctx *ctx) {
    return aes_encrypt_key(key.data(), static_cast<int>(key.size()), ctx);
}

int expand_decrypt(const Bytes &key, aes_dec_ctx *ctx) {
    return aes_decrypt_key(key.data(), static_cast<int>(key.size()), ctx);
}

// Runs ECB block by block, so in.size() must be a multiple of 16; EXPECT rather than ASSERT lets
// the remaining blocks still run after one fails.
Bytes encrypt_blocks(const aes_enc_ctx &ctx, const Bytes &in) {
    Bytes out(in.size());
    for (size_t i = 0; i < in.size(); i += 16)
        EXPECT_EQ(aes_encrypt(in.data() + i, out.data() + i, &ctx), 0);
    return out;
}

Bytes decrypt_blocks(const aes_dec_ctx &ctx, const Bytes &in) {
    Bytes out(in.size());
    for (size_t i = 0; i < in.size(); i += 16)
        EXPECT_EQ(aes_decrypt(in.data() + i, out.data() + i, &ctx), 0);
    return out;
}

// FIPS-197 Appendix C: key 00 01 02 ..., plaintext 00 11 22 ... FF.
struct Fips197Example {
    int key_bytes;
    const char *ciphertext;
};

// Appendix C ciphertexts for 128-, 192- and 256-bit keys, in that order, matching key_bytes.
const Fips197Example fips197_examples[] = {
    {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {32, "8ea2b7ca516745bfeafc49904b496089"},
};

Bytes counting_key(int size) {
    Bytes key(size);
    for (int i = 0; i < size; ++i) key[i] = static_cast<uint8_t>(i);
    return key;
}

TEST(Fips197, ExamplesInBothDirectionsAndInPlace) {
    const Bytes plain = from_hex("00112233445566778899aabbccddeeff");
    for (const auto &example : fips197_examples) {
        SCOPED_TRACE(example.key_bytes);
        const Bytes key = counting_key(example.key_bytes);
        const Bytes cipher = from_hex(example.ciphertext);
        // Each key length is tried twice, as bytes (16) and as bits (128), and both forms must
        // give the published result.
        for (int key_len : {example.key_bytes, example.key_bytes * 8}) {
            aes_enc_ctx enc;
            aes_dec_ctx dec;
            ASSERT_EQ(aes_encrypt_key(key.data(), key_len, &enc), 0);
            ASSERT_EQ(aes_decrypt_key(key.data(), key_len, &dec), 0);
            EXPECT_EQ(to_hex(encrypt_blocks(enc, plain)), to_hex(cipher));
            EXPECT_EQ(to_hex(decrypt_blocks(dec, cipher)), to_hex(plain));

            // Passing the same buffer as input and output checks that the block functions work in
            // place.
            Bytes block = plain;
            ASSERT_EQ(aes_encrypt(block.data(), block.data(), &enc), 0);
            EXPECT_EQ(block, cipher);
            ASSERT_EQ(aes_decrypt(block.data(), block.data(), &dec), 0);
            EXPECT_EQ(block, plain);
        }
    }
}

// Round-key words store the key bytes little-endian: 2b 7e 15 16 becomes 0x16157E2B, word 4 is the
// first derived word and word 43 the last of the 44.
TEST(Fips197, RoundKeyWordsHoldFirstByteLowest) {
    const Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    aes_enc_ctx ctx;
    aes_encrypt_key128(key.data(), &ctx);
    EXPECT_EQ(ctx.round_keys[0], 0x16157E2Bu);
    EXPECT_EQ(ctx.round_keys[4], 0x17FEFAA0u);
    EXPECT_EQ(ctx.round_keys[43], 0xA60C63B6u);
}

// InvMixColumns of one column, written out from its definition so that the
// decryption schedule is checked against something other than the library's
// own tables.
uint8_t mul(uint8_t a, uint8_t b) {
    // Shift-and-add multiplication in GF(2^8), reducing by 0x1B when the top bit shifts out; e.g.
    // mul(0x80, 2) gives 0x1B.
    uint8_t p = 0;
    for (; b; b >>= 1) {
        if (b & 1) p ^= a;
        a = static_cast<uint8_t>((a << 1) ^ (a & 0x80 ? 0x1B : 0));
    }
    return p;
}

uint32_t inv_mix_column(uint32_t w) {
    uint8_t a[4], r[4];
    // The word's bytes are read low byte first, the same layout as round_keys, so a[0] is the
    // column's first byte.
    for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(w >> (8 * i));
    for (int i = 0; i < 4; ++i)
        r[i] = mul(a[i], 14) ^ mul(a[(i + 1) % 4], 11) ^ mul(a[(i + 2) % 4], 13) ^
               mul(a[(i + 3) % 4], 9);
    return uint32_t{r[0]} | uint32_t{r[1]} << 8 | uint32_t{r[2]} << 16 | uint32_t{r[3]} << 24;
}

// The decryption schedule is the encryption schedule in reverse round order,
// inner rounds through InvMixColumns (the equivalent inverse cipher).
TEST(DecryptionSchedule, IsReversedEncryptionScheduleWithInnerKeysMixed) {
    std::mt19937 rng(197);
    for (int key_bytes : {16, 24, 32}) {
        SCOPED_TRACE(key_bytes);
        for (int trial = 0; trial < 20; ++trial) {
            Bytes key(key_bytes);
            for (auto &b : key) b = static_cast<uint8_t>(rng());
            aes_enc_ctx enc;
            aes_dec_ctx dec;
            expand_encrypt(key, &enc);
            expand_decrypt(key, &dec);
            // 10, 12 or 14 rounds for 16-, 24- or 32-byte keys.
            const int rounds = key_bytes / 4 + 6;
            for (int i = 0; i <= rounds; ++i) {
                for (int c = 0; c < 4; ++c) {
                    // Decryption round i uses encryption round rounds - i; only the first and last
                    // decryption round keys skip InvMixColumns.
                    uint32_t w = enc.round_keys[4 * (rounds - i) + c];
                    uint32_t expected = (i == 0 || i == rounds) ? w : inv_mix_column(w);
                    ASSERT_EQ(dec.round_keys[4 * i + c], expected) << "round " << i;
                }
            }
        }
    }
}

// Every AES ECB known-answer and multi-block file of NIST, both directions.
class NistEcb : public ::testing::TestWithParam<std::string> {};

TEST_P(NistEcb, EncryptsAndDecryptsEveryRecord) {
    const auto vectors = read_nist_file("ECB/" + GetParam() + ".rsp");
    for (const auto &v : vectors) {
        // Each NIST record says whether it is an encryption or a decryption case, and only that
        // direction is checked.
        SCOPED_TRACE(::testing::Message() << (v.encrypt ? "encrypt " : "decrypt ") << v.count);
        aes_enc_ctx enc;
        aes_dec_ctx dec;
        ASSERT_EQ(expand_encrypt(v.key, &enc), 0);
        ASSERT_EQ(expand_decrypt(v.key, &dec), 0);
        if (v.encrypt) {
            EXPECT_EQ(to_hex(encrypt_blocks(enc, v.plaintext)), to_hex(v.ciphertext));
        } else {
            EXPECT_EQ(to_hex(decrypt_blocks(dec, v.ciphertext)), to_hex(v.plaintext));
        }
    }
}

// Five kinds times three key sizes gives 15 file names, e.g. "ECBGFSbox128".
std::vector<std::string> ecb_files() {
    std::vector<std::string> names;
    for (const char *kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"})
        for (const char *bits : {"128", "192", "256"})
            names.push_back(std::string("ECB") + kind + bits);
    return names;
}

// The file name also serves as the test's name.
INSTANTIATE_TEST_SUITE_P(AllFiles, NistEcb, ::testing::ValuesIn(ecb_files()),
                         [](const auto &info) { return info.param; });

TEST(RoundTrip, DecryptUndoesEncryptForRandomKeysAndBlocks) {
    // A fixed seed makes every failure reproducible.
    std::mt19937 rng(20261212);
    for (int key_bytes : {16, 24, 32}) {
        for (int trial = 0; trial < 500; ++trial) {
            Bytes key(key_bytes), block(16);
            for (auto &b : key) b = static_cast<uint8_t>(rng());
            for (auto &b : block) b = static_cast<uint8_t>(rng());
            aes_enc_ctx enc;
            aes_dec_ctx dec;
            expand_encrypt(key, &enc);
            expand_decrypt(key, &dec);
            Bytes cipher(16), back(16);
            ASSERT_EQ(aes_encrypt(block.data(), cipher.data(), &enc), 0);
            // Rules out a block function that leaves its input unchanged; for random input the
            // cipher equalling the plain block is practically impossible.
            ASSERT_NE(cipher, block);
            ASSERT_EQ(aes_decrypt(cipher.data(), back.data(), &dec), 0);
            ASSERT_EQ(back, block) << "key " << to_hex(key);
        }
    }
}

// Context rules shared by both directions.
template <typename Ctx>
struct Direction;

// These specializations let the typed tests below call the matching key-expansion and block
// function for each context type.
template <>
struct Direction<aes_enc_ctx> {
    static int expand(const uint8_t *key, int len, aes_enc_ctx *ctx) {
        return aes_encrypt_key(key, len, ctx);
    }
    static int block(const uint8_t *in, uint8_t *out, const aes_enc_ctx *ctx) {
        return aes_encrypt(in, out, ctx);
    }
};

template <>
struct Direction<aes_dec_ctx> {
    static int expand(const uint8_t *key, int len, aes_dec_ctx *ctx) {
        return aes_decrypt_key(key, len, ctx);
    }
    static int block(const uint8_t *in, uint8_t *out, const aes_dec_ctx *ctx) {
        return aes_decrypt(in, out, ctx);
    }
};

template <typename Ctx>
class ContextRules : public ::testing::Test {};

using ContextTypes = ::testing::Types<aes_enc_ctx, aes_dec_ctx>;
TYPED_TEST_SUITE(ContextRules, ContextTypes);

TYPED_TEST(ContextRules, KeyLengthInBytesOrBitsGivesIdenticalContexts) {
    const Bytes key = counting_key(32);
    for (int bytes : {16, 24, 32}) {
        TypeParam by_bytes, by_bits;
        // Both contexts get the same fill, so the memcmp also requires that bytes left unwritten
        // agree.
        std::memset(&by_bytes, 0x5A, sizeof by_bytes);
        std::memset(&by_bits, 0x5A, sizeof by_bits);
        ASSERT_EQ(Direction<TypeParam>::expand(key.data(), bytes, &by_bytes), 0);
        ASSERT_EQ(Direction<TypeParam>::expand(key.data(), bytes * 8, &by_bits), 0);
        EXPECT_EQ(std::memcmp(&by_bytes, &by_bits, sizeof by_bytes), 0) << bytes;
    }
}

TYPED_TEST(ContextRules, RejectedKeyLengthLeavesContextUntouched) {
    const Bytes key = counting_key(64);
    // Lengths that are neither 16/24/32 bytes nor 128/192/256 bits, including negatives, must all
    // return 1.
    for (int key_len : {0, 1, 8, 15, 17, 20, 64, 129, 512, -16, -128}) {
        TypeParam ctx, before;
        std::memset(&ctx, 0xA5, sizeof ctx);
        // The copy is taken after filling, so any byte written during a rejected expansion shows
        // up in the memcmp.
        before = ctx;
        EXPECT_EQ(Direction<TypeParam>::expand(key.data(), key_len, &ctx), 1) << key_len;
        EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0) << key_len;
    }
}

TYPED_TEST(ContextRules, WordsPastTheScheduleKeepTheirContents) {
    const Bytes key = counting_key(32);
    for (int bytes : {16, 24, 32}) {
        TypeParam ctx;
        // 60 words is the 256-bit schedule; used comes to 44, 52 or 60, so for 32 bytes the first
        // check loop does nothing.
        for (int i = 0; i < 60; ++i) ctx.round_keys[i] = 0xDEAD0000u + static_cast<uint32_t>(i);
        ASSERT_EQ(Direction<TypeParam>::expand(key.data(), bytes, &ctx), 0);
        const int used = 4 * (bytes / 4 + 7);
        for (int i = used; i < 60; ++i) EXPECT_EQ(ctx.round_keys[i], 0xDEAD0000u + i) << i;
        // The last scheduled word must have changed, which shows expansion went as far as used.
        EXPECT_NE(ctx.round_keys[used - 1], 0xDEAD0000u + (used - 1));
    }
}

TYPED_TEST(ContextRules, ExpansionResetsTheInfoBytes) {
    const Bytes key = counting_key(32);
    for (int bytes : {16, 24, 32}) {
        TypeParam ctx;
        std::memset(&ctx, 0xEE, sizeof ctx);
        ASSERT_EQ(Direction<TypeParam>::expand(key.data(), bytes, &ctx), 0);
        // Expected 160, 192 or 224.
        EXPECT_EQ(ctx.rounds_x16, 16 * (bytes / 4 + 6));
        EXPECT_EQ(ctx.stream_pos, 0);
        EXPECT_EQ(ctx.reserved, 0);
        // hw_mode follows the processor the tests run on.
        if (aes_probe_real_engine()) GTEST_SKIP() << "this processor has an enabled VIA AES engine";
        EXPECT_EQ(ctx.hw_mode, 0);
    }
}

TYPED_TEST(ContextRules, BlockFunctionRejectsContextWithoutValidRounds) {
    const Bytes key = counting_key(16);
    TypeParam ctx;
    Direction<TypeParam>::expand(key.data(), 16, &ctx);
    const Bytes in(16, 0x42);
    // 160 is the valid value for this key; the others are off a multiple of 16 (161, 10, 255),
    // zero, or round counts that belong to other key sizes or to none (176, 208, 240). None may
    // write to out.
    for (int bad : {0, 10, 161, 176, 208, 240, 255}) {
        ctx.rounds_x16 = static_cast<uint8_t>(bad);
        Bytes out(16, 0x99);
        EXPECT_EQ(Direction<TypeParam>::block(in.data(), out.data(), &ctx), 1) << bad;
        EXPECT_EQ(out, Bytes(16, 0x99)) << bad;
    }
}

TYPED_TEST(ContextRules, BlockFunctionIgnoresEngineAndStreamBytes) {
    const Bytes key = counting_key(24);
    TypeParam ctx;
    Direction<TypeParam>::expand(key.data(), 24, &ctx);
    const Bytes in = from_hex("00112233445566778899aabbccddeeff");
    Bytes plain_out(16), marked_out(16);
    Direction<TypeParam>::block(in.data(), plain_out.data(), &ctx);
    // Changing the engine and stream bytes must leave the block result unchanged.
    ctx.hw_mode = 0xFF;
    ctx.stream_pos = 7;
    Direction<TypeParam>::block(in.data(), marked_out.data(), &ctx);
    EXPECT_EQ(plain_out, marked_out);
}

// For a 128-bit key the decryption schedule's end words equal the encryption schedule's start
// words and vice versa, because the first and last round keys are not mixed.
TEST(ContextRules, Decryption128KeepsTheCipherKeyInWords40To43) {
    const Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    aes_enc_ctx enc;
    aes_dec_ctx dec;
    aes_encrypt_key128(key.data(), &enc);
    aes_decrypt_key128(key.data(), &dec);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(dec.round_keys[40 + c], enc.round_keys[c]);
        EXPECT_EQ(dec.round_keys[c], enc.round_keys[40 + c]);
    }
}

}  // namespace
